#!/usr/bin/env bash
# The long form of the cluster test (tests/mqtt/test_cluster.py; ctest runs
# its short form): relaydesk-mqtt on the HID doubles, several daemons on a
# three-node nats-server cluster on loopback, with
#   - the round trip across the cluster, publish to echo, p50 and p99;
#   - repeated failovers, the node a daemon is on killed (SIGKILL) while
#     QoS-1 commands are published on the others: first with the node's
#     stream leaders moved off it (the daemon's own move, target 5 s), then
#     with the leaders where they fall (the cluster's election on top);
#     every round counts the frames at the doubles: nothing lost, nothing
#     twice.
# With --access N, N access nodes (MQTT without JetStream) beside the three
# JetStream nodes serve the daemons and clients, and the failovers are of the
# access node a daemon is on, then of a JetStream node.
# With --in-flight, the kill comes within a millisecond of a command's publish,
# the commands say when they were sent (as relayctl's do), and each round is
# counted once the broker has handed over everything, a command sent again
# after ack_wait too.
#   scripts/cluster-test.sh [--rounds N] [--daemons N] [--commands N] [--ack-wait SECONDS] [--access N]
#                           [--in-flight]
# Exit code 1 when a round had a fault.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
cmake -S . -B build-cluster -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-cluster --target relaydesk-mqtt-double
echo "== $(nproc) cores, $(uname -m), $(/usr/sbin/nats-server --version)"
double=$PWD/build-cluster/tests/mqtt/relaydesk-mqtt-double
cd tests/mqtt
PYTHONDONTWRITEBYTECODE=1 RELAYDESK_MQTT_DOUBLE=$double \
  NATS_SERVER=/usr/sbin/nats-server /usr/bin/python3 test_cluster.py "$@"
