# The one way the scripts configure and build a tree. Source this file, then:
#     configure_and_build <build dir> [cmake option...] [-- target...]
# Installs what is missing (scripts/install-deps.sh), configures a Release tree with Debian's Python (the
# end-to-end suites need its numpy and jsonschema; later options override these), and builds the targets
# (all without any). VOPRA_BUILD_JOBS sets the parallel jobs (2 by default: CI's machine has 2 cores);
# VOPRA_CCACHE=1 compiles through ccache when it is installed. The build's output goes to standard output.

configure_and_build() {
    local build=$1 root
    shift
    root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
    local options=() targets=()
    while (( $# > 0 )) && [[ $1 != -- ]]; do options+=("$1"); shift; done
    (( $# > 0 )) && shift
    targets=("$@")
    if [[ ${VOPRA_CCACHE:-0} == 1 ]] && command -v ccache >/dev/null; then
        options=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "${options[@]}")
    fi
    "$root/scripts/install-deps.sh" &&
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=/usr/bin/python3 "${options[@]}" >/dev/null &&
    cmake --build "$build" -j"${VOPRA_BUILD_JOBS:-2}" ${targets[@]+--target "${targets[@]}"}
}
