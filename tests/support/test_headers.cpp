// The translation unit that precompiles the test programs' common headers on
// Windows (tests/CMakeLists.txt).
