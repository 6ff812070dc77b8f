#include "launch/virtual_pc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "camsim/camera.h"
#include "virtualpc/machine.h"
#include "platform/process.h"
#include "host/serial_device.h"

namespace {

// What PICPULL_COM1 named, for when the program looks up the port.
std::string g_com1;

void LookUpCom1() {
  if (g_com1 == "none") {
    platform::RemoveCom1();
    return;
  }
  std::string error;
  if (g_com1 == "camera") {
    camsim::CameraOptions options;
    const char* text = getenv("PICPULL_CAMERA");
    if (!camsim::ParseCameraOptions(text ? text : "", &options, &error)) {
      fprintf(stderr, "PICPULL_CAMERA: %s\n", error.c_str());
      Exit(1);
    }
    std::unique_ptr<platform::Line> camera = camsim::Camera::Create(options, &error);
    if (!camera) {
      fprintf(stderr, "PICPULL_CAMERA: %s\n", error.c_str());
      Exit(1);
    }
    platform::PlugIntoCom1(std::move(camera));
    return;
  }
  std::unique_ptr<platform::SerialDevice> device = platform::OpenSerialDevice(g_com1, &error);
  if (!device) {
    fprintf(stderr, "%s\n", error.c_str());
    Exit(1);
  }
  platform::PlugDeviceIntoCom1(std::move(device));
}

platform::MachineOptions FromEnvironment() {
  platform::MachineOptions o;
  const char* port = getenv("PICPULL_COM1");
  if (port && !*port) {
    // Set but empty is more likely a script's mistake than a wish for the
    // host's first port, which may be a console.
    fputs("PICPULL_COM1 is empty: name a serial device, camera or none (unset means /dev/ttyS0)\n", stderr);
    std::exit(1);
  }
  g_com1 = port ? port : "/dev/ttyS0";
  o.lookUpCom1 = LookUpCom1;
  const char* clock = getenv("PICPULL_CLOCK");
  const bool device = g_com1 != "camera" && g_com1 != "none";
  if (clock && *clock) {
    if (strcmp(clock, "real") == 0) {
      o.clock = platform::ClockKind::kReal;
    } else if (strcmp(clock, "virtual") != 0) {
      fprintf(stderr, "PICPULL_CLOCK: '%s' is neither virtual nor real\n", clock);
      std::exit(1);
    }
  }
  // A real device runs in real time whatever was asked.
  if (device) o.clock = platform::ClockKind::kReal;
  if (const char* base = getenv("PICPULL_COM1_BASE"); base && *base) {
    char* end = nullptr;
    const unsigned long v = strtoul(base, &end, 16);
    if (*end != '\0' || v > 0xFFF8) {
      fprintf(stderr, "PICPULL_COM1_BASE: '%s' is not an I/O address\n", base);
      std::exit(1);
    }
    o.com1Base = static_cast<uint16_t>(v);
  }
  if (const char* keys = getenv("PICPULL_KEYS"); keys && *keys) {
    o.keys = keys;
  } else {
    o.keyboardFromStdin = true;
  }
  if (const char* trace = getenv("PICPULL_TRACE"); trace && *trace) o.trace = trace;
  return o;
}

}  // namespace

void ConfigureVirtualPc() { platform::BuildMachinesWith(FromEnvironment); }
