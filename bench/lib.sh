# What the bench scripts share, sourced by them: the project's root, the Release tree they build in
# (TARNVEL_BENCH_BUILD, or build-bench/), a temporary directory `work` removed at exit, in which the
# worker installs its model, and the frames of a real clip.
set -euo pipefail
shopt -s inherit_errexit  # a failed run stops the bench, inside $(...) too
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TARNVEL_BENCH_BUILD:-$root/build-bench}
clip=/usr/lib/python3/dist-packages/imageio/resources/images/cockatoo.mp4

work=$(mktemp -d)
removed=("$work")  # directories removed at exit; a script may add its own
trap 'rm -rf "${removed[@]}"' EXIT
export XDG_DATA_HOME="$work/store"

# Builds the worker, its models and the targets named; arguments that start with -D configure the tree.
build_bench() {
    local options=() targets=(tarnvel-video-upscaler models) argument
    for argument in "$@"; do
        if [[ $argument == -D* ]]; then options+=("$argument"); else targets+=("$argument"); fi
    done
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release "${options[@]}" >/dev/null
    cmake --build "$build" --target "${targets[@]}" -j"$(nproc)" >/dev/null
}

# The clip's first pictures through an ffmpeg filter, numbered from 0 as the worker reads them.
clip_frames() {  # directory, count, filter
    mkdir -p "$1"
    ffmpeg -v error -i "$clip" -frames:v "$2" -vf "$3" -start_number 0 "$1/frame_%06d.png"
}
