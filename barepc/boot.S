// Entry from a multiboot (version 1) loader, in 32-bit protected mode with
// EAX the loader's magic and EBX its information: a flat GDT of our own
// (the loader's may be gone), then KernelMain.
        .set MB_MAGIC, 0x1BADB002
        .set MB_FLAGS, 0x00000003        // page-aligned modules, memory map
        .set KERNEL_CS, 0x08
        .set KERNEL_DS, 0x10

        .section .multiboot, "a"
        .align 4
        .long MB_MAGIC
        .long MB_FLAGS
        .long -(MB_MAGIC + MB_FLAGS)

        .section .bss
        .align 16
stack_bottom:
        .skip 65536
stack_top:

        .section .data
        .align 8
gdt:
        .quad 0
        .quad 0x00CF9A000000FFFF         // 0x08: code, base 0, 4 GB, 32-bit
        .quad 0x00CF92000000FFFF         // 0x10: data, base 0, 4 GB
gdt_end:
gdt_pointer:
        .word gdt_end - gdt - 1
        .long gdt

        .section .text
        .globl _start
_start:
        cli
        cld
        // The loader need not clear what the ELF file leaves uninitialised.
        movl %eax, %esi
        movl $__bss_start, %edi
        movl $__bss_end, %ecx
        subl %edi, %ecx
        xorl %eax, %eax
        rep stosb
        movl %esi, %eax
        movl $stack_top, %esp
        lgdt gdt_pointer
        ljmp $KERNEL_CS, $1f
1:      movw $KERNEL_DS, %cx
        movw %cx, %ds
        movw %cx, %es
        movw %cx, %fs
        movw %cx, %gs
        movw %cx, %ss
        pushl %ebx
        pushl %eax
        call KernelMain
2:      cli
        hlt
        jmp 2b

// One stub per vector, 16 bytes apart, that hands the vector number to
// InterruptDispatch. It returns only from an interrupt, never from an
// exception, whose error code would be left on the stack.
        .align 16
        .globl InterruptStubs
InterruptStubs:
        .set vector, 0
        .rept 256
        .align 16
        pushl $vector
        jmp interrupt_common
        .set vector, vector + 1
        .endr

interrupt_common:
        pushal
        cld
        pushl 32(%esp)                   // the vector number, above the registers
        call InterruptDispatch
        addl $4, %esp
        popal
        addl $4, %esp                    // the vector number
        iret

        .section .note.GNU-stack, "", @progbits
