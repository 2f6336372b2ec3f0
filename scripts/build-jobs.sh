#!/usr/bin/env bash
# How many compilers may run at once: the heaviest sources (the WebSocket and
# end-to-end tests) peak at about 1.6 GiB each with line tables only (-g1, as
# scripts/test.sh builds), so the count follows the memory (2.5 GiB a job,
# room for the linkers) as well as the cores.
mem_kib=$(awk '/^MemTotal:/ {print $2}' /proc/meminfo)
by_memory=$(( mem_kib * 2 / (5 * 1024 * 1024) ))
cores=$(nproc)
jobs=$(( by_memory < cores ? by_memory : cores ))
echo $(( jobs < 1 ? 1 : jobs ))
