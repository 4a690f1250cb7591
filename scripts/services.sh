#!/usr/bin/env bash
# Local PostgreSQL/PostGIS and Redis for development, tests and benchmarks.
#
#   scripts/services.sh start    install if missing, start both, wait until they answer
#   scripts/services.sh stop     stop both
#   scripts/services.sh status   print the state of each (exit 0 only if both run)
#
# Both servers listen on 127.0.0.1 only, on non-default ports, and keep their
# state under .services/ (gitignored). PostgreSQL refuses to run as root, so
# it runs as the "postgres" system user; when that user cannot reach
# .services/ (a project directory that is not traversable for others, or a
# path too long for a Unix socket) its directory moves to /tmp under a name
# derived from the project path. .services/env receives the connection
# settings in a form that both the shell and python-dotenv read.
#
# Ports can be moved with TERRAVA_PG_PORT and TERRAVA_REDIS_PORT.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)"
# shellcheck source=scripts/service_lib.sh
. "$ROOT/scripts/service_lib.sh"
SERVICES_DIR="$ROOT/.services"
PG_PORT="${TERRAVA_PG_PORT:-55432}"
REDIS_PORT="${TERRAVA_REDIS_PORT:-56379}"
PG_VERSION=15
PG_BIN="/usr/lib/postgresql/$PG_VERSION/bin"
PG_USER=postgres
DB_NAME=terrava
DB_ROLE=terrava
REDIS_DIR="$SERVICES_DIR/redis"
ENV_FILE="$SERVICES_DIR/env"

log() { printf 'services: %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

ensure_packages() {
  local missing=()
  local pkg
  for pkg in "postgresql-$PG_VERSION" "postgresql-$PG_VERSION-postgis-3" redis-server; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  if ((${#missing[@]})); then
    [[ $(id -u) -eq 0 ]] || die "missing packages ${missing[*]}; install them as root"
    log "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

# The directory that holds the cluster (data/), its socket and its log.
# Chosen once and remembered in .services/pg.base.
pg_base() {
  if [[ -f "$SERVICES_DIR/pg.base" ]]; then
    cat "$SERVICES_DIR/pg.base"
    return
  fi
  local base="$SERVICES_DIR/pg"
  mkdir -p "$base"
  chown "$PG_USER:$PG_USER" "$base"
  chmod 700 "$base"
  local sock="$base/.s.PGSQL.$PG_PORT"
  if ((${#sock} > 100)) || ! as_pg test -w "$base"; then
    local tag
    tag="$(printf '%s' "$ROOT" | sha1sum | cut -c1-12)"
    base="/tmp/terrava-pg-$tag"
    mkdir -p "$base"
    chown "$PG_USER:$PG_USER" "$base"
    chmod 700 "$base"
    log "postgres cannot use $SERVICES_DIR/pg; using $base"
  fi
  printf '%s\n' "$base" >"$SERVICES_DIR/pg.base"
  printf '%s\n' "$base"
}

pg_running() {
  local base="$1"
  [[ -f "$base/data/PG_VERSION" ]] && as_pg "$PG_BIN/pg_ctl" -D "$base/data" status >/dev/null 2>&1
}

pg_answers() {
  "$PG_BIN/pg_isready" -q -h 127.0.0.1 -p "$PG_PORT" -d postgres -t 2
}

db_password() {
  local file="$SERVICES_DIR/pg.password"
  if [[ ! -s "$file" ]]; then
    (umask 077 && head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$file")
  fi
  cat "$file"
}

start_postgres() {
  local base data
  base="$(pg_base)"
  data="$base/data"
  if [[ ! -f "$data/PG_VERSION" ]]; then
    log "initialising PostgreSQL cluster in $data"
    as_pg "$PG_BIN/initdb" -D "$data" -U "$PG_USER" -E UTF8 --locale=C.UTF-8 \
      --auth-local=peer --auth-host=scram-sha-256 >"$base/initdb.log" 2>&1 ||
      { cat "$base/initdb.log" >&2; die "initdb failed"; }
    # Settings for a disposable development database: the data can always be
    # regenerated, so durability is traded for bulk-load speed.
    as_pg tee -a "$data/postgresql.conf" >/dev/null <<EOF

# terrava development cluster
listen_addresses = '127.0.0.1'
port = $PG_PORT
unix_socket_directories = '$base'
shared_buffers = 256MB
work_mem = 16MB
maintenance_work_mem = 512MB
max_wal_size = 4GB
checkpoint_timeout = 15min
fsync = off
synchronous_commit = off
full_page_writes = off
logging_collector = off
# Tile statements run in milliseconds to a few hundred; compiling them with
# LLVM on every execution costs more than it saves.
jit = off
EOF
  fi
  if pg_running "$base"; then
    log "postgres already running (port $PG_PORT)"
  else
    port_in_use "$PG_PORT" && die "port $PG_PORT is taken by another program; set TERRAVA_PG_PORT"
    log "starting postgres on 127.0.0.1:$PG_PORT"
    # 9>&-: the server must not inherit the lock descriptor of with_lock
    as_pg "$PG_BIN/pg_ctl" -D "$data" -l "$base/postgres.log" -w -t 60 start >/dev/null 9>&- ||
      { tail -n 30 "$base/postgres.log" >&2; die "postgres did not start"; }
  fi
  local i
  for ((i = 0; i < 60; i++)); do
    pg_answers && break
    sleep 0.5
  done
  pg_answers || die "postgres does not answer on port $PG_PORT"

  local password
  password="$(db_password)"
  # Idempotent: role, database and extension are created when missing and the
  # role's password is (re)set to the one in .services/pg.password.
  as_pg psql -X -q -v ON_ERROR_STOP=1 -h "$base" -p "$PG_PORT" -d postgres >/dev/null <<SQL
SELECT format('CREATE ROLE %I LOGIN', '$DB_ROLE')
 WHERE NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = '$DB_ROLE') \gexec
ALTER ROLE $DB_ROLE WITH LOGIN PASSWORD '$password';
SELECT format('CREATE DATABASE %I OWNER %I', '$DB_NAME', '$DB_ROLE')
 WHERE NOT EXISTS (SELECT 1 FROM pg_database WHERE datname = '$DB_NAME') \gexec
SQL
  as_pg psql -X -q -v ON_ERROR_STOP=1 -h "$base" -p "$PG_PORT" -d "$DB_NAME" >/dev/null <<SQL
SET client_min_messages = warning;
CREATE EXTENSION IF NOT EXISTS postgis;
SQL
}

redis_cli() {
  redis-cli -h 127.0.0.1 -p "$REDIS_PORT" "$@"
}

redis_answers() {
  [[ "$(redis_cli ping 2>/dev/null)" == PONG ]]
}

redis_running() {
  local pid
  [[ -f "$REDIS_DIR/redis.pid" ]] || return 1
  pid="$(cat "$REDIS_DIR/redis.pid")"
  # a pid file left by a crash may name a pid that another program has now
  [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null && [[ "$(cat "/proc/$pid/comm" 2>/dev/null)" == redis-server* ]]
}

start_redis() {
  mkdir -p "$REDIS_DIR"
  if redis_running; then
    log "redis already running (port $REDIS_PORT)"
  else
    port_in_use "$REDIS_PORT" && die "port $REDIS_PORT is taken by another program; set TERRAVA_REDIS_PORT"
    cat >"$REDIS_DIR/redis.conf" <<EOF
bind 127.0.0.1
port $REDIS_PORT
protected-mode yes
daemonize yes
pidfile $REDIS_DIR/redis.pid
logfile $REDIS_DIR/redis.log
dir $REDIS_DIR
# a cache: nothing is persisted
save ""
appendonly no
maxmemory 1gb
maxmemory-policy allkeys-lru
EOF
    log "starting redis on 127.0.0.1:$REDIS_PORT"
    redis-server "$REDIS_DIR/redis.conf" 9>&- || die "redis did not start"
  fi
  local i
  for ((i = 0; i < 60; i++)); do
    redis_answers && return 0
    sleep 0.25
  done
  tail -n 20 "$REDIS_DIR/redis.log" >&2 || true
  die "redis does not answer on port $REDIS_PORT"
}

write_env() {
  local password tmp
  password="$(db_password)"
  tmp="$ENV_FILE.tmp.$$"
  (
    umask 077
    cat >"$tmp" <<EOF
DATABASE_URL=postgresql+asyncpg://$DB_ROLE:$password@127.0.0.1:$PG_PORT/$DB_NAME
REDIS_HOST=127.0.0.1
REDIS_PORT=$REDIS_PORT
REDIS_DB=0
EOF
  )
  mv -f "$tmp" "$ENV_FILE"
}

stop_postgres() {
  [[ -f "$SERVICES_DIR/pg.base" ]] || { log "postgres not set up"; return 0; }
  local base
  base="$(cat "$SERVICES_DIR/pg.base")"
  if pg_running "$base"; then
    log "stopping postgres"
    as_pg "$PG_BIN/pg_ctl" -D "$base/data" -m fast -w -t 60 stop >/dev/null
  else
    log "postgres not running"
  fi
}

stop_redis() {
  if redis_running; then
    log "stopping redis"
    redis_cli shutdown nosave >/dev/null 2>&1 || true
    local i
    for ((i = 0; i < 40; i++)); do
      redis_running || return 0
      sleep 0.25
    done
    kill "$(cat "$REDIS_DIR/redis.pid")" 2>/dev/null || true
  else
    log "redis not running"
  fi
}

status() {
  local rc=0 base=""
  [[ -f "$SERVICES_DIR/pg.base" ]] && base="$(cat "$SERVICES_DIR/pg.base")"
  if [[ -n "$base" ]] && pg_running "$base" && pg_answers; then
    echo "postgres: running on 127.0.0.1:$PG_PORT (data $base/data)"
  elif [[ -n "$base" ]] && pg_running "$base"; then
    echo "postgres: started but not answering on 127.0.0.1:$PG_PORT"
    rc=1
  else
    echo "postgres: stopped"
    rc=1
  fi
  if redis_running && redis_answers; then
    echo "redis: running on 127.0.0.1:$REDIS_PORT"
  elif redis_running; then
    echo "redis: started but not answering on 127.0.0.1:$REDIS_PORT"
    rc=1
  else
    echo "redis: stopped"
    rc=1
  fi
  [[ -f "$ENV_FILE" ]] && echo "env: $ENV_FILE"
  return $rc
}

with_lock() {
  mkdir -p "$SERVICES_DIR"
  exec 9>"$SERVICES_DIR/.lock"
  flock -w 300 9 || die "another services.sh holds $SERVICES_DIR/.lock"
  "$@"
}

cmd_start() {
  ensure_packages
  start_postgres
  start_redis
  write_env
  log "ready; settings in $ENV_FILE"
}

cmd_stop() {
  stop_redis
  stop_postgres
}

case "${1:-}" in
  start) with_lock cmd_start ;;
  stop) with_lock cmd_stop ;;
  status) status ;;
  *)
    echo "usage: $0 start|stop|status" >&2
    exit 2
    ;;
esac
