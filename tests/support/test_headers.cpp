// The translation unit that precompiles the test programs' common headers
// (tests/CMakeLists.txt).
