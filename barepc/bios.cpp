// The BIOS data area of the bare PC, read where the BIOS keeps it.
#include "platform/bios.h"
#include "barepc/x86.h"

uint16_t ReadBiosWord(uint16_t offset) { return *barepc::Physical<uint16_t>(barepc::kBiosDataArea + offset); }

uint32_t ReadBiosDword(uint16_t offset) { return *barepc::Physical<uint32_t>(barepc::kBiosDataArea + offset); }
