// The switch of what the virtual PC does only for speed: the quiet span
// (and how far it reaches in a handler on the real clock), the STI taken at
// its CLI's time, the tick count's cache and the real clock's skip past
// nothing due. With PICPULL_FAST_PATHS=off the machine runs without any of
// them and must come out the same, byte for byte.
#pragma once

namespace virtualpc {

// Whether the environment leaves the fast paths on: anything but "off".
bool FastPathsWanted();

}  // namespace virtualpc
