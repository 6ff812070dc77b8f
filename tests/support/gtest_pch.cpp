// The tests' precompiled gtest header is made from this file (see
// tests/CMakeLists.txt); it has no code of its own.
