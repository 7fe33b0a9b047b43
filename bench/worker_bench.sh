#!/usr/bin/env bash
# Measures the worker agent against the fake peers on loopback:
#   - resident memory of an idle, registered agent,
#   - its CPU share over an idle minute (the normal 3-second loop),
#   - the time from the platform's claim reply to ComfyUI's /prompt (no media),
#     against one loopback round trip to the same fake (new connection and
#     kept-alive) and one synced file replace in the state folder, the two
#     costs a claim's path is made of.
# Usage: bench/worker_bench.sh [build-dir] [idle-seconds] [jobs]
set -euo pipefail

build=${1:-build}
idle=${2:-60}
jobs=${3:-20}
agent="$build/agent/tessarix-agent"
peers="$build/tests/fakes/tessarix-fake-peers"
for p in "$agent" "$peers"; do
  [ -x "$p" ] || { echo "missing $p (build tessarix-agent and tessarix-fake-peers)" >&2; exit 1; }
done

work=$(mktemp -d)
state="$work/agent-state"
mkdir -p "$state"
agent_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null || true
  exec 3>&- 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The peers read commands from a fifo and answer on a file.
mkfifo "$work/cmd"
"$peers" "$state" <"$work/cmd" >"$work/peers.out" &
exec 3>"$work/cmd"
for _ in $(seq 100); do grep -q ready "$work/peers.out" 2>/dev/null && break; sleep 0.1; done

XDG_CONFIG_HOME="$work/config" "$agent" run --state-dir "$state" 2>"$work/agent.log" &
agent_pid=$!

# Idle: registered, probed and ready, nothing to claim.
for _ in $(seq 200); do grep -q '"state":"ready"' "$state/status.json" 2>/dev/null && break; sleep 0.1; done
grep -q '"state":"ready"' "$state/status.json" || { echo "agent did not become ready" >&2; cat "$work/agent.log" >&2; exit 1; }
sleep 2

ticks() { awk '{print $14 + $15}' "/proc/$agent_pid/stat"; }
hz=$(getconf CLK_TCK)
start_ticks=$(ticks)
start_ns=$(date +%s%N)
sleep "$idle"
end_ticks=$(ticks)
end_ns=$(date +%s%N)
rss_kib=$(awk '/^VmRSS:/ {print $2}' "/proc/$agent_pid/status")

cpu_pct=$(awk -v t=$((end_ticks - start_ticks)) -v hz="$hz" -v ns=$((end_ns - start_ns)) \
  'BEGIN { printf "%.3f", 100 * (t / hz) / (ns / 1e9) }')
printf 'idle RSS: %d KiB (%.2f MiB)\n' "$rss_kib" "$(awk -v k="$rss_kib" 'BEGIN{print k/1024}')"
printf 'idle CPU over %ss: %s %% of a core\n' "$idle" "$cpu_pct"

for _ in $(seq "$jobs"); do echo job >&3; done
for _ in $(seq $((jobs * 100))); do
  [ "$(grep -c claim_to_submit_ms "$work/peers.out")" -ge "$jobs" ] && break
  sleep 0.1
done
failed=$(grep -c 'claim_to_submit_ms failed' "$work/peers.out" || true)
grep claim_to_submit_ms "$work/peers.out" | awk '$2 != "failed" {print $2}' | sort -n >"$work/times"
n=$(wc -l <"$work/times")
if [ "$n" -eq 0 ]; then echo "claim-to-submit: no job completed" >&2; exit 1; fi
median=$(sed -n "$(( (n + 1) / 2 ))p" "$work/times")
max=$(tail -n 1 "$work/times")
echo "claim-to-submit over $n jobs: median $median ms, max $max ms (failed: $failed)"
echo rtt >&3
for _ in $(seq 200); do grep -q synced_replace_ms "$work/peers.out" && break; sleep 0.1; done
read -r _ rtt_new rtt_kept < <(grep loopback_rtt_ms "$work/peers.out")
read -r _ replace_ms < <(grep synced_replace_ms "$work/peers.out")
echo "loopback round trip on the same fake (median of 200): new connection $rtt_new ms, kept-alive $rtt_kept ms"
echo "synced replace of a state-sized file in the state folder (median of 50): $replace_ms ms"
awk -v m="$median" -v a="$rtt_new" -v b="$rtt_kept" \
  'BEGIN { printf "claim-to-submit / round trip: %.1fx new-connection, %.1fx kept-alive (aim: median <= 4 ms)\n", m / a, m / b }'
echo quit >&3
