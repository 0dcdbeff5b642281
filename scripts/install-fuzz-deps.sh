#!/usr/bin/env bash
# The tools of the fuzz build only (scripts/fuzz.sh); the other builds and
# CI do not need them: the replay of the committed inputs builds with g++.
#   clang-16            the compiler with libFuzzer's instrumentation
#   libclang-rt-16-dev  libFuzzer and the sanitizer runtimes for clang 16
#   llvm-16             llvm-symbolizer-16, for sanitizer reports with file and line
set -euo pipefail
apt-get install -y -o DPkg::Lock::Timeout=900 --no-install-recommends clang-16 libclang-rt-16-dev llvm-16
