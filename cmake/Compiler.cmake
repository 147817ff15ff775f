# Compiler settings shared by the main build and the fuzz build (include after project()).

# Several build folders (sanitizers, worktrees) compile the same sources; a compiler cache
# shares that work where one is installed. Nothing depends on it.
find_program(VELLOMIRE_CCACHE ccache)
if(VELLOMIRE_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${VELLOMIRE_CCACHE})
endif()

set(CMAKE_CXX_STANDARD 23)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)

# libstdc++ 12 offers std::expected only when the compiler announces the concepts of C++20 in
# full; clang before 19 implements what <expected> needs but announces an older level.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options(-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L)
endif()
