# Shared by the package checks (sourced): the failure line, waiting for a program to serve,
# stopping it, and lintian as a user.
fail() { printf 'package check FAILED: %s\n' "$*" >&2; exit 1; }

# Waits (bounded) until port answers /status; false when pid ends first.
wait_serving() {   # port pid
  for _ in $(seq 1 300); do
    curl -fs -o /dev/null "http://127.0.0.1:$1/status" && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
# SIGTERM, then the exit status (bounded: 10 s, then killed and 99).
stop_program() {   # pid
  kill -TERM "$1"
  for _ in $(seq 1 100); do
    kill -0 "$1" 2>/dev/null || { wait "$1" && return 0 || return $?; }
    sleep 0.1
  done
  kill -KILL "$1"; wait "$1" || true
  return 99
}

# lintian's findings on a package at the default level; nothing when it is clean. Not as root:
# lintian says so on every run as root. In a namespace that maps only the developer's own user
# as root there is no other user to be, and that one line is left out.
lint_package() {   # deb scratch
  local lint=(lintian)
  if [ "$(id -u)" -eq 0 ] && setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null; then
    lint=(setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$2" lintian)
  fi
  "${lint[@]}" "$1" 2>&1 | grep -vx 'running with root privileges is not recommended!' || true
}
