#!/usr/bin/env bash
# Extra servers on loopback, so that the service can be exercised against more
# than one Redis and more than one PostgreSQL without leaving this machine.
#
#   scripts/cluster.sh start    start what is missing, wait until everything answers
#   scripts/cluster.sh stop     stop what this script started (never services.sh's servers)
#   scripts/cluster.sh status   one line per server group (exit 0 only if all run and answer)
#
# Three groups, all on 127.0.0.1:
#   redis-cluster   six cluster-enabled redis-servers, 3 primaries and 3 replicas,
#                   ports BASE+1..BASE+6 (their cluster bus on BASE+11..BASE+16,
#                   because port+10000 does not fit in a port number)
#   redis-sentinel  a Redis primary on BASE+101 and its replica on BASE+102,
#                   watched by three sentinels on BASE+201..BASE+203 under the
#                   name "terrava" (quorum 2)
#   pg-replica      a streaming replica of services.sh's PostgreSQL on
#                   TERRAVA_PG_REPLICA_PORT (default 55433)
# BASE is TERRAVA_CLUSTER_PORT_BASE (default 57000).
#
# start runs scripts/services.sh start first (the replica needs the primary)
# and does nothing for a group that is running and healthy. Redis state lives
# under .services/cluster/ and .services/sentinel/ and is a cache: a group
# found stopped is made afresh. The replica's data directory is
# <pg base>/replica, beside the primary's, where the postgres user can reach
# it. After a sentinel failover, start brings the dead former primary back
# as a replica of the one the sentinels promoted; when the group cannot be
# brought back that way it is rebuilt. Connection settings are written to
# .services/cluster.env.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)"
# shellcheck source=scripts/service_lib.sh
. "$ROOT/scripts/service_lib.sh"
SERVICES_DIR="$ROOT/.services"
CLUSTER_DIR="$SERVICES_DIR/cluster"
SENTINEL_DIR="$SERVICES_DIR/sentinel"
ENV_FILE="$SERVICES_DIR/cluster.env"
LOCK_FILE="$SERVICES_DIR/.cluster.lock"

PORT_BASE="${TERRAVA_CLUSTER_PORT_BASE:-57000}"
PG_PORT="${TERRAVA_PG_PORT:-55432}"
REPLICA_PORT="${TERRAVA_PG_REPLICA_PORT:-55433}"
PG_VERSION=15
PG_BIN="/usr/lib/postgresql/$PG_VERSION/bin"
PG_USER=postgres
DB_NAME=terrava
DB_ROLE=terrava
SERVICE_NAME=terrava
# the replica's name on the primary (pg_stat_replication.application_name)
REPLICA_NAME=terrava_replica

log() { printf 'cluster: %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

if ! [[ $PORT_BASE =~ ^[0-9]+$ ]] || ((PORT_BASE < 1024 || PORT_BASE + 203 > 65535)); then
  die "TERRAVA_CLUSTER_PORT_BASE must be a number from 1024 to 65332"
fi
if ! [[ $REPLICA_PORT =~ ^[0-9]+$ ]] || ((REPLICA_PORT < 1024 || REPLICA_PORT > 65535)); then
  die "TERRAVA_PG_REPLICA_PORT must be a port number from 1024 to 65535"
fi

CLUSTER_PORTS=()
for ((i = 1; i <= 6; i++)); do CLUSTER_PORTS+=($((PORT_BASE + i))); done
DATA_PORTS=($((PORT_BASE + 101)) $((PORT_BASE + 102)))
SENTINEL_PORTS=($((PORT_BASE + 201)) $((PORT_BASE + 202)) $((PORT_BASE + 203)))
unset i

cluster_bus_port() { echo $(($1 + 10)); }
cluster_dir() { echo "$CLUSTER_DIR/redis-$1"; }
data_dir() { echo "$SENTINEL_DIR/redis-$1"; }
sentinel_dir() { echo "$SENTINEL_DIR/sentinel-$1"; }

now_us() { echo "${EPOCHREALTIME/[.,]/}"; }

# wait_until SECONDS COMMAND...: run COMMAND every 0.1 s until it succeeds;
# fails when it has not succeeded within SECONDS.
wait_until() {
  local end
  end=$(($(now_us) + $1 * 1000000))
  shift
  while :; do
    "$@" && return 0
    (($(now_us) < end)) || return 1
    sleep 0.1
  done
}

# ---------------------------------------------------------------- redis

rcli() {
  local port=$1
  shift
  timeout 5 redis-cli -h 127.0.0.1 -p "$port" "$@" 2>/dev/null | tr -d '\r'
}

redis_answers() { [[ "$(rcli "$1" ping)" == PONG ]]; }

all_answer() {
  local port
  for port; do redis_answers "$port" || return 1; done
}

# info_field PORT SECTION FIELD
info_field() { rcli "$1" info "$2" | sed -n "s/^$3://p"; }

# A process that has exited stays a zombie until init reaps it, which here
# can take a second or more: count a zombie as gone.
alive() {
  local state
  kill -0 "$1" 2>/dev/null || return 1
  state="$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null)" || return 1
  [[ -n "$state" && "$state" != Z ]]
}

# The pid of our redis-server in DIR serving PORT, when it runs. A pid file
# left by a crash may name a pid that another program has now, so the
# process's title (redis-server 127.0.0.1:PORT [...]) must name the port.
redis_pid() {
  local dir=$1 port=$2 pid
  [[ -f "$dir/redis.pid" ]] || return 1
  pid="$(cat "$dir/redis.pid")"
  [[ -n "$pid" ]] && alive "$pid" || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q "127\.0\.0\.1:$port\b" || return 1
  echo "$pid"
}

redis_running() { redis_pid "$1" "$2" >/dev/null; }

# launch DIR PORT ARGS...: start a daemonizing redis-server; its port must be free
launch() {
  local dir=$1 port=$2
  shift 2
  port_in_use "$port" && die "port $port is taken by another program; set TERRAVA_CLUSTER_PORT_BASE"
  # 8>&-: the server must not inherit the lock descriptor of with_lock
  redis-server "$@" >/dev/null 8>&- ||
    { tail -n 20 "$dir/redis.log" >&2 2>/dev/null || true; die "redis-server on port $port did not start"; }
}

# stop_redis DIR:PORT...: stop those of our servers that run and wait for them
stop_redis() {
  local spec pid pids=()
  for spec; do
    pid="$(redis_pid "${spec%:*}" "${spec##*:}")" || continue
    kill -TERM "$pid" 2>/dev/null || true
    pids+=("$pid")
  done
  ((${#pids[@]})) || return 0
  wait_until 10 all_exited "${pids[@]}" && return 0
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
}

all_exited() {
  local pid
  for pid; do ! alive "$pid" || return 1; done
}

# settings that every redis-server of ours shares: loopback only, a cache
# that keeps nothing, replicas synced from memory straight away (without the
# default 5 s wait for more replicas to join the same transfer)
common_conf() {
  local dir=$1 port=$2
  cat <<EOF
bind 127.0.0.1
port $port
protected-mode yes
daemonize yes
pidfile $dir/redis.pid
logfile $dir/redis.log
dir $dir
save ""
appendonly no
maxmemory 256mb
maxmemory-policy allkeys-lru
repl-diskless-sync yes
repl-diskless-sync-delay 0
EOF
}

# ------------------------------------------------------- redis cluster

cluster_specs() {
  local port
  for port in "${CLUSTER_PORTS[@]}"; do echo "$(cluster_dir "$port"):$port"; done
}

start_cluster_node() {
  local port=$1 dir
  dir="$(cluster_dir "$port")"
  mkdir -p "$dir"
  {
    common_conf "$dir" "$port"
    cat <<EOF
cluster-enabled yes
cluster-config-file $dir/nodes.conf
cluster-port $(cluster_bus_port "$port")
cluster-node-timeout 2000
EOF
  } >"$dir/redis.conf"
  port_in_use "$(cluster_bus_port "$port")" &&
    die "port $(cluster_bus_port "$port") (cluster bus) is taken by another program; set TERRAVA_CLUSTER_PORT_BASE"
  launch "$dir" "$port" "$dir/redis.conf"
}

# A node that is fine: the cluster is up with every slot served, and it sees
# all six nodes connected, none failing, three primaries and three replicas.
cluster_node_ok() {
  local info
  info="$(rcli "$1" cluster info)"
  grep -qx 'cluster_state:ok' <<<"$info" &&
    grep -qx 'cluster_slots_ok:16384' <<<"$info" &&
    grep -qx 'cluster_known_nodes:6' <<<"$info" &&
    grep -qx 'cluster_size:3' <<<"$info" || return 1
  rcli "$1" cluster nodes | awk '
    NF >= 8 { n++ }
    NF >= 8 && $3 ~ /master/ { m++ }
    NF >= 8 && $3 ~ /slave/ { s++ }
    NF >= 8 && ($3 ~ /fail|handshake|noaddr/ || $8 != "connected") { bad++ }
    END { exit !(n == 6 && m == 3 && s == 3 && bad == 0) }'
}

cluster_healthy() {
  local port
  for port in "${CLUSTER_PORTS[@]}"; do cluster_node_ok "$port" || return 1; done
}

# every node runs alone: the cluster has not been created yet
cluster_blank() {
  local port info
  for port in "${CLUSTER_PORTS[@]}"; do
    info="$(rcli "$port" cluster info)"
    grep -qx 'cluster_known_nodes:1' <<<"$info" && grep -qx 'cluster_slots_assigned:0' <<<"$info" || return 1
  done
}

cluster_create() {
  local port addrs=()
  for port in "${CLUSTER_PORTS[@]}"; do addrs+=("127.0.0.1:$port"); done
  log "creating the redis cluster (3 primaries, 3 replicas)"
  redis-cli --cluster create "${addrs[@]}" --cluster-replicas 1 --cluster-yes \
    >"$(cluster_dir "${CLUSTER_PORTS[0]}")/create.log" 2>&1 8>&- ||
    { cat "$(cluster_dir "${CLUSTER_PORTS[0]}")/create.log" >&2; die "redis-cli --cluster create failed"; }
  wait_until 30 cluster_healthy || die "the redis cluster did not reach cluster_state:ok"
}

# make the cluster afresh: nothing in it is kept
cluster_build() {
  local port specs
  mapfile -t specs < <(cluster_specs)
  stop_redis "${specs[@]}"
  for port in "${CLUSTER_PORTS[@]}"; do rm -rf "$(cluster_dir "$port")"; done
  mkdir -p "$CLUSTER_DIR"
  log "starting the redis cluster on 127.0.0.1:${CLUSTER_PORTS[0]}-${CLUSTER_PORTS[5]}"
  for port in "${CLUSTER_PORTS[@]}"; do start_cluster_node "$port"; done
  wait_until 10 all_answer "${CLUSTER_PORTS[@]}" || die "the redis cluster nodes do not answer"
  cluster_create
}

start_cluster() {
  local port stopped=()
  for port in "${CLUSTER_PORTS[@]}"; do
    redis_running "$(cluster_dir "$port")" "$port" || stopped+=("$port")
  done
  if ((${#stopped[@]} == 6)); then
    cluster_build
    return
  fi
  if ((${#stopped[@]} == 0)); then
    wait_until 2 all_answer "${CLUSTER_PORTS[@]}" || die "the redis cluster nodes run but do not answer"
    if cluster_healthy; then
      log "redis cluster already running (127.0.0.1:${CLUSTER_PORTS[0]}-${CLUSTER_PORTS[5]})"
      return
    fi
    if cluster_blank; then
      cluster_create
      return
    fi
    log "redis cluster running but not settled; waiting"
  else
    # the others still know the stopped nodes; they rejoin from their nodes.conf
    for port in "${stopped[@]}"; do
      [[ -s "$(cluster_dir "$port")/nodes.conf" ]] || {
        log "redis cluster node $port has no nodes.conf; making the cluster afresh"
        cluster_build
        return
      }
    done
    log "restarting redis cluster nodes ${stopped[*]}"
    for port in "${stopped[@]}"; do start_cluster_node "$port"; done
  fi
  wait_until 20 cluster_healthy && return
  log "the redis cluster did not settle; making it afresh"
  cluster_build
}

# ------------------------------------------------------ sentinel group

sentinel_specs() {
  local port
  for port in "${SENTINEL_PORTS[@]}"; do echo "$(sentinel_dir "$port"):$port"; done
}

data_specs() {
  local port
  for port in "${DATA_PORTS[@]}"; do echo "$(data_dir "$port"):$port"; done
}

# start_data_node PORT [PRIMARY_PORT]
start_data_node() {
  local port=$1 primary=${2:-} dir
  dir="$(data_dir "$port")"
  mkdir -p "$dir"
  {
    common_conf "$dir" "$port"
    [[ -z "$primary" ]] || echo "replicaof 127.0.0.1 $primary"
  } >"$dir/redis.conf"
  launch "$dir" "$port" "$dir/redis.conf"
}

write_sentinel_conf() {
  local port=$1 primary=$2 dir
  dir="$(sentinel_dir "$port")"
  mkdir -p "$dir"
  # The sentinel rewrites this file with what it learns (its id, the other
  # sentinels, the replicas, the current primary).
  cat >"$dir/sentinel.conf" <<EOF
bind 127.0.0.1
port $port
daemonize yes
pidfile $dir/redis.pid
logfile $dir/redis.log
dir $dir
sentinel monitor $SERVICE_NAME 127.0.0.1 $primary 2
sentinel down-after-milliseconds $SERVICE_NAME 1000
sentinel failover-timeout $SERVICE_NAME 5000
sentinel parallel-syncs $SERVICE_NAME 1
EOF
}

start_sentinel() {
  local port=$1 dir
  dir="$(sentinel_dir "$port")"
  launch "$dir" "$port" "$dir/sentinel.conf" --sentinel
}

# the port of the primary that the sentinel on PORT names
sentinel_primary() {
  local addr
  addr="$(rcli "$1" sentinel get-master-addr-by-name "$SERVICE_NAME" | paste -sd: -)"
  [[ $addr == 127.0.0.1:* ]] || return 1
  echo "${addr#*:}"
}

# sentinel_field PORT FIELD: a field of SENTINEL MASTER
sentinel_field() {
  rcli "$1" sentinel master "$SERVICE_NAME" | awk -v f="$2" 'NR % 2 == 1 { k = $0; next } k == f { print; exit }'
}

# the flags the sentinel on PORT has for the replica on REPLICA_PORT
sentinel_replica_flags() {
  rcli "$1" sentinel replicas "$SERVICE_NAME" | awk -v p="$2" '
    $0 == "name" { port = ""; flags = "" }
    prev == "port" { port = $0 }
    prev == "flags" { flags = $0 }
    { prev = $0 }
    port == p && flags != "" { print flags; exit }'
}

other_data_port() {
  if [[ $1 == "${DATA_PORTS[0]}" ]]; then echo "${DATA_PORTS[1]}"; else echo "${DATA_PORTS[0]}"; fi
}

replica_linked() {
  local replica=$1 primary=$2 info
  info="$(rcli "$replica" info replication)"
  grep -qx 'role:slave' <<<"$info" &&
    grep -qx "master_port:$primary" <<<"$info" &&
    grep -qx 'master_link_status:up' <<<"$info"
}

# The group is healthy when every sentinel names the same primary, that
# primary is one of our two servers and has the other as a replica with its
# link up, and every sentinel knows the two other sentinels and sees the
# replica as a plain, reachable replica. Sets SENTINEL_PRIMARY.
SENTINEL_PRIMARY=""
sentinel_healthy() {
  local port p n primary="" replica
  for port in "${SENTINEL_PORTS[@]}"; do
    p="$(sentinel_primary "$port")" || return 1
    [[ -z "$primary" || "$p" == "$primary" ]] || return 1
    primary=$p
  done
  [[ " ${DATA_PORTS[*]} " == *" $primary "* ]] || return 1
  replica="$(other_data_port "$primary")"
  [[ "$(info_field "$primary" replication role)" == master ]] || return 1
  replica_linked "$replica" "$primary" || return 1
  for port in "${SENTINEL_PORTS[@]}"; do
    [[ "$(sentinel_field "$port" flags)" == master ]] || return 1
    [[ "$(sentinel_field "$port" num-other-sentinels)" == 2 ]] || return 1
    n="$(sentinel_field "$port" num-slaves)"
    [[ $n =~ ^[0-9]+$ ]] && ((n >= 1)) || return 1
    [[ "$(sentinel_replica_flags "$port" "$replica")" == slave ]] || return 1
  done
  SENTINEL_PRIMARY=$primary
}

# The primary now: what most of the running sentinels name, once it is one
# of ours and answers as a primary (a failover may still be under way, so
# give it a few seconds); with no sentinel running, the one of our servers
# that says it is the primary.
current_primary() {
  local end port p votes best n answering
  end=$(($(now_us) + 10 * 1000000))
  while :; do
    votes="" answering=0
    for port in "${SENTINEL_PORTS[@]}"; do
      redis_running "$(sentinel_dir "$port")" "$port" || continue
      p="$(sentinel_primary "$port")" || continue
      votes+="$p"$'\n'
      answering=$((answering + 1))
    done
    if ((answering == 0)); then
      best=""
      for port in "${DATA_PORTS[@]}"; do
        redis_running "$(data_dir "$port")" "$port" || continue
        [[ "$(info_field "$port" replication role)" == master ]] || continue
        [[ -z "$best" ]] || return 1
        best=$port
      done
      [[ -n "$best" ]] || return 1
      echo "$best"
      return 0
    fi
    read -r n best < <(printf '%s' "$votes" | sort | uniq -c | sort -rn | head -n 1)
    if ((n * 2 > answering)) && [[ " ${DATA_PORTS[*]} " == *" $best "* ]] &&
      redis_running "$(data_dir "$best")" "$best" &&
      [[ "$(info_field "$best" replication role)" == master ]]; then
      echo "$best"
      return 0
    fi
    (($(now_us) < end)) || return 1
    sleep 0.2
  done
}

# make the group afresh: 57101 (BASE+101) is the primary again
sentinel_build() {
  local specs port primary=${DATA_PORTS[0]} replica=${DATA_PORTS[1]}
  mapfile -t specs < <(sentinel_specs)
  stop_redis "${specs[@]}"
  mapfile -t specs < <(data_specs)
  stop_redis "${specs[@]}"
  for port in "${DATA_PORTS[@]}"; do rm -rf "$(data_dir "$port")"; done
  for port in "${SENTINEL_PORTS[@]}"; do rm -rf "$(sentinel_dir "$port")"; done
  log "starting redis primary 127.0.0.1:$primary and replica 127.0.0.1:$replica"
  start_data_node "$primary"
  start_data_node "$replica" "$primary"
  wait_until 10 all_answer "${DATA_PORTS[@]}" || die "the sentinel group's redis servers do not answer"
  # the sentinels learn the replica from the primary's INFO, which they ask
  # for when they connect and then only every 10 s: let it attach first
  wait_until 15 replica_linked "$replica" "$primary" ||
    die "redis $replica did not start replicating from $primary"
  log "starting sentinels on 127.0.0.1:${SENTINEL_PORTS[0]}-${SENTINEL_PORTS[2]}"
  for port in "${SENTINEL_PORTS[@]}"; do
    write_sentinel_conf "$port" "$primary"
    start_sentinel "$port"
  done
  wait_until 20 sentinel_healthy || die "the sentinels did not settle on $SERVICE_NAME"
}

# Bring back what has stopped while the rest runs: a stopped data server
# starts as a replica of the current primary, a stopped sentinel from the
# configuration it rewrote. Fails when that cannot be done.
sentinel_repair() {
  local primary port
  for port in "${SENTINEL_PORTS[@]}"; do
    redis_running "$(sentinel_dir "$port")" "$port" || [[ -s "$(sentinel_dir "$port")/sentinel.conf" ]] || return 1
  done
  primary="$(current_primary)" || return 1
  for port in "${DATA_PORTS[@]}"; do
    redis_running "$(data_dir "$port")" "$port" && continue
    log "restarting redis $port as a replica of $primary"
    start_data_node "$port" "$primary"
  done
  for port in "${SENTINEL_PORTS[@]}"; do
    redis_running "$(sentinel_dir "$port")" "$port" && continue
    log "restarting sentinel $port"
    start_sentinel "$port"
  done
}

start_sentinels() {
  local spec running=0 total=0
  while IFS= read -r spec; do
    total=$((total + 1))
    redis_running "${spec%:*}" "${spec##*:}" && running=$((running + 1))
  done < <(data_specs && sentinel_specs)
  if ((running == 0)); then
    sentinel_build
    return
  fi
  if ((running == total)); then
    if sentinel_healthy; then
      log "sentinel group already running (primary 127.0.0.1:$SENTINEL_PRIMARY)"
      return
    fi
    log "sentinel group running but not settled; waiting"
    wait_until 15 sentinel_healthy && return
  elif sentinel_repair && wait_until 20 sentinel_healthy; then
    log "sentinel group healthy again (primary 127.0.0.1:$SENTINEL_PRIMARY)"
    return
  fi
  log "the sentinel group did not recover; making it afresh"
  sentinel_build
}

# -------------------------------------------------- postgresql replica

pg_base_dir() {
  [[ -s "$SERVICES_DIR/pg.base" ]] || return 1
  cat "$SERVICES_DIR/pg.base"
}

# psql as postgres over the Unix socket: psql_at PORT DB ARGS...
psql_at() {
  local port=$1 db=$2
  shift 2
  as_pg psql -X -q -At -v ON_ERROR_STOP=1 -h "$PG_BASE" -p "$port" -d "$db" "$@"
}

# What the primary needs for a replica: peer-authenticated local replication
# connections for postgres, and WAL kept long enough for a replica that was
# stopped a while to catch up. WAL is kept by wal_keep_size, not by a
# replication slot, so that a replica removed for good never pins WAL.
prepare_primary() {
  local level senders keep hba reload=0
  level="$(psql_at "$PG_PORT" postgres -c 'SHOW wal_level')"
  senders="$(psql_at "$PG_PORT" postgres -c 'SHOW max_wal_senders')"
  [[ "$level" != minimal && "$senders" -gt 0 ]] ||
    die "the primary has wal_level=$level, max_wal_senders=$senders: it cannot stream to a replica"
  hba="$(psql_at "$PG_PORT" postgres -c "SELECT count(*) FROM pg_hba_file_rules
    WHERE type = 'local' AND 'replication' = ANY (database)
      AND user_name && ARRAY['all', '$PG_USER'] AND auth_method = 'peer' AND error IS NULL")"
  if [[ "$hba" == 0 ]]; then
    log "allowing local replication connections for $PG_USER in the primary's pg_hba.conf"
    printf '\nlocal   replication     %s                                peer\n' "$PG_USER" |
      as_pg tee -a "$PG_BASE/data/pg_hba.conf" >/dev/null
    reload=1
  fi
  keep="$(psql_at "$PG_PORT" postgres -c 'SHOW wal_keep_size')"
  if [[ "$keep" != 1GB ]]; then
    log "setting wal_keep_size = 1GB on the primary"
    psql_at "$PG_PORT" postgres -c "ALTER SYSTEM SET wal_keep_size = '1GB'" >/dev/null
    reload=1
  fi
  if ((reload)); then
    psql_at "$PG_PORT" postgres -c 'SELECT pg_reload_conf()' >/dev/null
    # a new session sees the new setting once the postmaster has reloaded
    wait_until 10 primary_reloaded || die "the primary did not reload its configuration"
  fi
}

primary_reloaded() { [[ "$(psql_at "$PG_PORT" postgres -c 'SHOW wal_keep_size')" == 1GB ]]; }

replica_running() {
  [[ -f "$REPLICA_DATA/PG_VERSION" ]] && as_pg "$PG_BIN/pg_ctl" -D "$REPLICA_DATA" status >/dev/null 2>&1
}

# the replica answers, is in recovery, and the primary streams to it
replica_streaming() {
  [[ "$(psql_at "$REPLICA_PORT" postgres -c 'SELECT pg_is_in_recovery()' 2>/dev/null)" == t ]] &&
    [[ "$(psql_at "$PG_PORT" postgres -c "SELECT count(*) FROM pg_stat_replication
      WHERE application_name = '$REPLICA_NAME' AND state = 'streaming'" 2>/dev/null)" -ge 1 ]]
}

replica_promoted() {
  [[ "$(psql_at "$REPLICA_PORT" postgres -c 'SELECT pg_is_in_recovery()' 2>/dev/null)" == f ]]
}

# the replica was made from this primary and not from an earlier one
replica_matches_primary() {
  local ours theirs
  ours="$(as_pg "$PG_BIN/pg_controldata" -D "$REPLICA_DATA" 2>/dev/null |
    sed -n 's/^Database system identifier: *//p')"
  theirs="$(psql_at "$PG_PORT" postgres -c 'SELECT system_identifier FROM pg_control_system()')"
  [[ -n "$ours" && "$ours" == "$theirs" ]]
}

remove_replica() {
  [[ "$REPLICA_DATA" == */replica ]] || die "refusing to remove $REPLICA_DATA"
  rm -rf "$REPLICA_DATA"
}

stop_replica_server() {
  replica_running || return 0
  as_pg "$PG_BIN/pg_ctl" -D "$REPLICA_DATA" -m fast -w -t 60 stop >/dev/null
}

# The replica's own settings, kept in a file of their own that the copied
# postgresql.conf includes last, so that they win over the primary's.
write_replica_conf() {
  as_pg tee "$REPLICA_DATA/terrava_replica.conf" >/dev/null <<EOF
# terrava streaming replica (written by scripts/cluster.sh)
listen_addresses = '127.0.0.1'
port = $REPLICA_PORT
unix_socket_directories = '$PG_BASE'
cluster_name = '$REPLICA_NAME'
hot_standby = on
# A query on the replica that conflicts with replay (it still needs row
# versions that VACUUM on the primary removed) is cancelled after this long.
# The default, 30 s, holds replay back that long, and a test of such a
# conflict would wait as long for its answer.
max_standby_streaming_delay = 500ms
# the primary keeps no row versions for the replica's queries
hot_standby_feedback = off
EOF
  grep -q "^include 'terrava_replica.conf'" "$REPLICA_DATA/postgresql.conf" ||
    printf "\ninclude 'terrava_replica.conf'\n" | as_pg tee -a "$REPLICA_DATA/postgresql.conf" >/dev/null
}

# start the replica server; fails when it does not start
start_replica_server() {
  write_replica_conf
  port_in_use "$REPLICA_PORT" && die "port $REPLICA_PORT is taken by another program; set TERRAVA_PG_REPLICA_PORT"
  log "starting the postgres replica on 127.0.0.1:$REPLICA_PORT"
  # 8>&-: the server must not inherit the lock descriptor of with_lock
  as_pg "$PG_BIN/pg_ctl" -D "$REPLICA_DATA" -l "$PG_BASE/replica.log" -w -t 60 start >/dev/null 2>&1 8>&-
}

make_replica() {
  log "making the postgres replica in $REPLICA_DATA (pg_basebackup)"
  as_pg "$PG_BIN/pg_basebackup" -h "$PG_BASE" -p "$PG_PORT" -U "$PG_USER" -D "$REPLICA_DATA" \
    -R -X stream -c fast --no-sync >"$PG_BASE/replica-basebackup.log" 2>&1 8>&- ||
    {
      cat "$PG_BASE/replica-basebackup.log" >&2
      remove_replica
      die "pg_basebackup failed"
    }
}

# the replica's log since byte OFFSET says the primary no longer has the WAL it needs
replica_lost_wal() {
  tail -c +"$(($1 + 1))" "$PG_BASE/replica.log" 2>/dev/null | grep -q 'has already been removed'
}

replica_settled() { replica_streaming || replica_lost_wal "$1"; }

start_replica() {
  PG_BASE="$(pg_base_dir)" || die "$SERVICES_DIR/pg.base is missing; scripts/services.sh start did not run"
  REPLICA_DATA="$PG_BASE/replica"
  prepare_primary

  if replica_running; then
    # a replica that was promoted (recovery over) will never stream again
    if replica_matches_primary && ! replica_promoted && wait_until 10 replica_streaming; then
      log "postgres replica already running (127.0.0.1:$REPLICA_PORT)"
      return
    fi
    log "the postgres replica does not stream from the primary; making it again"
    stop_replica_server
    remove_replica
  elif [[ -e "$REPLICA_DATA" ]]; then
    if [[ -f "$REPLICA_DATA/PG_VERSION" && -f "$REPLICA_DATA/standby.signal" ]] && replica_matches_primary; then
      local offset
      offset="$(stat -c %s "$PG_BASE/replica.log" 2>/dev/null || echo 0)"
      if start_replica_server && wait_until 15 replica_settled "$offset" && ! replica_lost_wal "$offset"; then
        return
      fi
      log "the postgres replica does not start or cannot follow the primary; making it again"
      stop_replica_server
    else
      log "$REPLICA_DATA is not a replica of the running primary; making it again"
    fi
    remove_replica
  fi
  make_replica
  start_replica_server || { tail -n 30 "$PG_BASE/replica.log" >&2; die "the postgres replica did not start"; }
  wait_until 30 replica_streaming || {
    tail -n 30 "$PG_BASE/replica.log" >&2
    die "the postgres replica does not stream from the primary"
  }
}

stop_replica() {
  PG_BASE="$(pg_base_dir)" || { log "postgres replica not set up"; return 0; }
  REPLICA_DATA="$PG_BASE/replica"
  if replica_running; then
    log "stopping the postgres replica"
    stop_replica_server
  else
    log "postgres replica not running"
  fi
}

# ------------------------------------------------------------ commands

write_env() {
  local password tmp
  [[ -s "$SERVICES_DIR/pg.password" ]] || die "$SERVICES_DIR/pg.password is missing"
  password="$(cat "$SERVICES_DIR/pg.password")"
  tmp="$ENV_FILE.tmp.$$"
  (
    umask 077
    cat >"$tmp" <<EOF
REDIS_CLUSTER_NODES=127.0.0.1:${CLUSTER_PORTS[0]},127.0.0.1:${CLUSTER_PORTS[1]},127.0.0.1:${CLUSTER_PORTS[2]}
REDIS_SENTINELS=127.0.0.1:${SENTINEL_PORTS[0]},127.0.0.1:${SENTINEL_PORTS[1]},127.0.0.1:${SENTINEL_PORTS[2]}
REDIS_SENTINEL_SERVICE=$SERVICE_NAME
TERRAVA_CLUSTER_PORTS=$(
      IFS=,
      echo "${CLUSTER_PORTS[*]}"
    )
TERRAVA_SENTINEL_REDIS_PORTS=${DATA_PORTS[0]},${DATA_PORTS[1]}
REPLICA_DATABASE_URL=postgresql+asyncpg://$DB_ROLE:$password@127.0.0.1:$REPLICA_PORT/$DB_NAME
EOF
  )
  mv -f "$tmp" "$ENV_FILE"
}

count_running() {
  local spec n=0
  for spec; do redis_running "${spec%:*}" "${spec##*:}" && n=$((n + 1)); done
  echo "$n"
}

status() {
  local rc=0 n specs
  mapfile -t specs < <(cluster_specs)
  n="$(count_running "${specs[@]}")"
  if ((n == 6)) && cluster_healthy; then
    echo "redis-cluster: running on 127.0.0.1:${CLUSTER_PORTS[0]}-${CLUSTER_PORTS[5]} (3 primaries, 3 replicas, all slots served)"
  elif ((n == 0)); then
    echo "redis-cluster: stopped"
    rc=1
  else
    echo "redis-cluster: $n of 6 nodes running, cluster not healthy"
    rc=1
  fi

  mapfile -t specs < <(data_specs && sentinel_specs)
  n="$(count_running "${specs[@]}")"
  if ((n == 5)) && sentinel_healthy; then
    echo "redis-sentinel: running, primary 127.0.0.1:$SENTINEL_PRIMARY, replica 127.0.0.1:$(other_data_port "$SENTINEL_PRIMARY"), sentinels 127.0.0.1:${SENTINEL_PORTS[0]}-${SENTINEL_PORTS[2]} ($SERVICE_NAME)"
  elif ((n == 0)); then
    echo "redis-sentinel: stopped"
    rc=1
  else
    echo "redis-sentinel: $n of 5 servers running, group not healthy"
    rc=1
  fi

  if PG_BASE="$(pg_base_dir)"; then
    REPLICA_DATA="$PG_BASE/replica"
    if replica_running && replica_streaming; then
      echo "pg-replica: running on 127.0.0.1:$REPLICA_PORT, streaming from 127.0.0.1:$PG_PORT (data $REPLICA_DATA)"
    elif replica_running; then
      echo "pg-replica: started but not streaming on 127.0.0.1:$REPLICA_PORT"
      rc=1
    else
      echo "pg-replica: stopped"
      rc=1
    fi
  else
    echo "pg-replica: stopped (postgres not set up)"
    rc=1
  fi
  return $rc
}

with_lock() {
  mkdir -p "$SERVICES_DIR"
  exec 8>"$LOCK_FILE"
  flock -w 300 8 || die "another cluster.sh holds $LOCK_FILE"
  "$@"
}

cmd_start() {
  "$ROOT/scripts/services.sh" start 8>&-
  start_cluster
  start_sentinels
  start_replica
  write_env
  log "ready; settings in $ENV_FILE"
}

cmd_stop() {
  local specs
  mapfile -t specs < <(sentinel_specs)
  if (($(count_running "${specs[@]}"))); then
    log "stopping the sentinels"
    # first, so that they do not fail over while the primary stops
    stop_redis "${specs[@]}"
  fi
  mapfile -t specs < <(data_specs && cluster_specs)
  if (($(count_running "${specs[@]}"))); then
    log "stopping the redis cluster and the sentinel group's servers"
    stop_redis "${specs[@]}"
  else
    log "redis cluster and sentinel group not running"
  fi
  stop_replica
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
