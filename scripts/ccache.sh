# Sourced by the build scripts: builds go through ccache when it is installed, so repeated
# builds, and fresh clones of the same tree, compile only what changed. Sets the array
# "launcher" to the CMake options that say so (empty without ccache).
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=$(pwd) CCACHE_NOHASHDIR=true
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
