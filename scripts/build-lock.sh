# Sourced by the run scripts. lock_build_folder DIR waits while another of
# them builds in DIR (run-app.sh and run-test-server.sh share "build"), rather
# than building over it; the lock is on descriptor 9 until the script closes
# it with `exec 9>&-`.
lock_build_folder() {
  mkdir -p "$1"
  exec 9>"$1/.build-lock"
  if ! flock -n 9; then
    echo "Waiting for the build that is running in $1 ..." >&2
    flock 9
  fi
}
