#include "launch/virtual_pc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "camsim/camera.h"
#include "virtualpc/machine.h"

namespace {

// The simulated camera with the options text of PICPULL_CAMERA.
std::unique_ptr<wire::Line> MakeCamera(const std::string& text, std::string* error) {
  camsim::CameraOptions options;
  // Without log=, a replay says on the standard error, on a line of its
  // own, where the program left the trace.
  const auto notice = [](const std::string& what) { fprintf(stderr, "\nPICPULL_CAMERA: %s\n", what.c_str()); };
  if (const host::Result<> parsed = camsim::ParseCameraOptions(text, &options); !parsed) {
    *error = "PICPULL_CAMERA: " + parsed.Reason();
    return nullptr;
  }
  host::Result<std::unique_ptr<camsim::CameraLine>> camera = camsim::CreateCamera(options, notice);
  if (!camera) {
    *error = "PICPULL_CAMERA: " + camera.Reason();
    return nullptr;
  }
  return std::move(camera).Value();
}

// What PICPULL_COM1 names: a host serial device's path, camera or none.
virtualpc::Com1Plug Com1FromName(const std::string& name) {
  virtualpc::Com1Plug plug;
  if (name == "none") {
    plug.kind = virtualpc::Com1Plug::Kind::kNone;
  } else if (name == "camera") {
    plug.kind = virtualpc::Com1Plug::Kind::kSimulated;
    const char* text = getenv("PICPULL_CAMERA");
    plug.make = [options = std::string(text ? text : "")](std::string* error) { return MakeCamera(options, error); };
  } else {
    plug.kind = virtualpc::Com1Plug::Kind::kDevice;
    plug.device = name;
  }
  return plug;
}

virtualpc::MachineOptions FromEnvironment() {
  virtualpc::MachineOptions o;
  const char* port = getenv("PICPULL_COM1");
  if (port && !*port) {
    // Set but empty is more likely a script's mistake than a wish for the
    // host's first port, which may be a console.
    fputs("PICPULL_COM1 is empty: name a serial device, camera or none (unset means /dev/ttyS0)\n", stderr);
    std::exit(1);
  }
  o.com1 = Com1FromName(port ? port : "/dev/ttyS0");
  const char* clock = getenv("PICPULL_CLOCK");
  const bool device = o.com1.kind == virtualpc::Com1Plug::Kind::kDevice;
  if (clock && *clock) {
    if (strcmp(clock, "real") == 0) {
      o.clock = virtualpc::ClockKind::kReal;
    } else if (strcmp(clock, "virtual") != 0) {
      fprintf(stderr, "PICPULL_CLOCK: '%s' is neither virtual nor real\n", clock);
      std::exit(1);
    }
  }
  // A real device runs in real time whatever was asked.
  if (device) o.clock = virtualpc::ClockKind::kReal;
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

void ConfigureVirtualPc() { virtualpc::BuildMachinesWith(FromEnvironment); }
