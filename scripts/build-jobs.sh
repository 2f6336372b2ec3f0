#!/usr/bin/env bash
# How many compilers may run at once: the WebSocket and end-to-end sources need
# up to 4 GiB each, so the count follows the memory as well as the cores.
mem_kib=$(awk '/^MemTotal:/ {print $2}' /proc/meminfo)
by_memory=$(( mem_kib / (4 * 1024 * 1024) ))
cores=$(nproc)
jobs=$(( by_memory < cores ? by_memory : cores ))
echo $(( jobs < 1 ? 1 : jobs ))
