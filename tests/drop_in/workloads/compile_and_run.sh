# compile_and_run.sh <source> <program>: compiles, runs the program and
# prints a digest of the executable, so that a compiler that produced
# different code shows in the output.
set -e
g++ -std=c++17 -O1 -o "$2" "$1"
"$2"
sha256sum < "$2"
