// The translation unit that compiles the tests' precompiled header (see tovra_test_pch in
// CMakeLists.txt); it holds no code of its own.
