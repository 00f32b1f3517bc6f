#!/usr/bin/python3
"""libkorvel's speed beside the client layer, C and korvelctl. Figures, not verdicts.

  0. 1,000 korvel_read calls in a loop from C beside 1,000 client::run calls from C++ (both
     bench/lib_bench), against the same korvel-sim: times and ratio (goal: at most 1.1)
  1. 1,000 Module.read calls in a loop beside 1,000 korvel_read calls from C (lib_bench loop),
     against the same korvel-sim: times and ratio (goal: at most 1.3)
  2. korvel.read_many of 1,000 modules (127.0.1.1 onward, one korvel-sim) beside korvelctl's
     fleet read of the same modules, -o json read 0 1 --jobs 512, process start included:
     times and ratio (goal: at most 1.1)
  3. korvel.write_many of register 37 to the same 1,000 modules beside korvelctl's fleet write
     of the same, write 37=40 --jobs 512: times and ratio (goal: at most 1.2)
  4. korvel_cancel on a read of a module that never answers: the median and the longest time
     until the read returned, over 50 reads (goal: at most 50 ms)
  5. korvel.aio reads of register 0 of the same 1,000 modules, one korvel.aio.Module each, all
     gathered at once, beside korvel.read_many: times and ratio (goal: at most 1.3)

Usage: bench/lib_bench.py BUILD_DIR (the build tree holding korvel-sim, korvelctl, libkorvel
and bench/lib_bench). Medians of alternating rounds; loopback only.
"""

import os
import re
import statistics
import subprocess
import sys
import time

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
os.environ["KORVEL_LIBRARY"] = os.path.join(build, "libkorvel.so")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import asyncio  # noqa: E402

import korvel  # noqa: E402
import korvel.aio  # noqa: E402

ROUNDS = 5
READS = 1000
FIRST, LAST, MODULES = "127.0.1.1", "127.0.4.232", 1000


def simulator(*args):
    process = subprocess.Popen([os.path.join(build, "korvel-sim"), "--port", "0", "--quiet",
                                *args], stdout=subprocess.PIPE, text=True)
    first = process.stdout.readline()
    match = re.search(r"port (\d+)|:(\d+) ", first)
    if not match:
        process.kill()
        sys.exit(f"korvel-sim did not start: {first!r}")
    return process, int(match.group(1) or match.group(2))


def python_loop(port):
    m = korvel.Module("127.0.0.1", port)
    start = time.perf_counter()
    for _ in range(READS):
        m.read(0, 10)
    return (time.perf_counter() - start) * 1000


def loop(kind, port):
    out = subprocess.run([os.path.join(build, "bench", "lib_bench"), kind, str(port),
                          str(READS)], capture_output=True, text=True, check=True).stdout
    ms, good = out.split()
    assert int(good) == READS, out
    return float(ms)


def read_many(port, hosts):
    start = time.perf_counter()
    result = korvel.read_many(hosts, 0, 1, port=port, jobs=512)
    ms = (time.perf_counter() - start) * 1000
    assert all(isinstance(v, list) for v in result.values())
    return ms


def korvelctl(port):
    start = time.perf_counter()
    subprocess.run([os.path.join(build, "korvelctl"), "-H", f"{FIRST}-{LAST}", "-p", str(port),
                    "-o", "json", "--jobs", "512", "read", "0", "1"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return (time.perf_counter() - start) * 1000


def main():
    sim, port = simulator("--host", "127.0.0.1")
    try:
        py, c, cxx = [], [], []
        for _ in range(ROUNDS):
            c.append(loop("library", port))
            cxx.append(loop("client", port))
            py.append(python_loop(port))
    finally:
        sim.terminate()
        sim.wait()
    print(f"0. {READS} single reads of 10 registers, median of {ROUNDS} rounds:")
    print(f"   korvel_read loop (C)        {statistics.median(c):8.1f} ms")
    print(f"   client::run loop (C++)      {statistics.median(cxx):8.1f} ms")
    print(f"   ratio library / client      {statistics.median(c) / statistics.median(cxx):8.2f}"
          "  (goal: at most 1.10)")
    print("1. the same reads from Python:")
    print(f"   Module.read loop (Python)   {statistics.median(py):8.1f} ms")
    print(f"   korvel_read loop (C)        {statistics.median(c):8.1f} ms")
    print(f"   ratio Python / C            {statistics.median(py) / statistics.median(c):8.2f}"
          "  (goal: at most 1.30)")

    sim, port = simulator("--hosts", f"{FIRST}-{LAST}")
    hosts = [h for h in (f"127.0.{a}.{b}" for a in range(1, 5) for b in range(256))
             if korvel_in_range(h)]
    assert len(hosts) == MODULES
    try:
        many, ctl = [], []
        for _ in range(ROUNDS):
            many.append(read_many(port, hosts))
            ctl.append(korvelctl(port))
    finally:
        sim.terminate()
        sim.wait()
    print(f"2. register 0 of {MODULES} modules, --jobs 512, median of {ROUNDS} rounds:")
    print(f"   korvel.read_many (Python)   {statistics.median(many):8.1f} ms")
    print(f"   korvelctl -o json read 0 1  {statistics.median(ctl):8.1f} ms")
    print(f"   ratio read_many / korvelctl {statistics.median(many) / statistics.median(ctl):8.2f}"
          "  (goal: at most 1.10)")


def write_many(port, hosts):
    start = time.perf_counter()
    result = korvel.write_many(hosts, 37, 40, port=port, jobs=512)
    ms = (time.perf_counter() - start) * 1000
    assert all(v is None for v in result.values())
    return ms


def korvelctl_write(port):
    start = time.perf_counter()
    subprocess.run([os.path.join(build, "korvelctl"), "-H", f"{FIRST}-{LAST}", "-p", str(port),
                    "-o", "json", "--jobs", "512", "write", "37=40"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return (time.perf_counter() - start) * 1000


def aio_reads(port, hosts):
    async def all_of_them():
        modules = [korvel.aio.Module(host, port) for host in hosts]
        return await asyncio.gather(*(m.read(0, 1) for m in modules))
    start = time.perf_counter()
    result = asyncio.run(all_of_them())
    ms = (time.perf_counter() - start) * 1000
    assert len(result) == len(hosts)
    return ms


def fleets():
    sim, port = simulator("--hosts", f"{FIRST}-{LAST}")
    hosts = [h for h in (f"127.0.{a}.{b}" for a in range(1, 5) for b in range(256))
             if korvel_in_range(h)]
    try:
        writes, ctl, aio, many = [], [], [], []
        for _ in range(ROUNDS):
            writes.append(write_many(port, hosts))
            ctl.append(korvelctl_write(port))
            aio.append(aio_reads(port, hosts))
            many.append(read_many(port, hosts))
    finally:
        sim.terminate()
        sim.wait()
    print(f"3. register 37 written to {MODULES} modules, --jobs 512, median of {ROUNDS} rounds:")
    print(f"   korvel.write_many (Python)  {statistics.median(writes):8.1f} ms")
    print(f"   korvelctl write 37=40       {statistics.median(ctl):8.1f} ms")
    print(f"   ratio write_many / korvelctl {statistics.median(writes) / statistics.median(ctl):7.2f}"
          "  (goal: at most 1.20)")

    sim, port = simulator("--host", "127.0.0.1", "--fault", "silent")
    try:
        out = subprocess.run([os.path.join(build, "bench", "lib_bench"), "cancel", str(port),
                              "50"], capture_output=True, text=True, check=True).stdout
    finally:
        sim.terminate()
        sim.wait()
    median, longest, cancelled = out.split()
    print("4. korvel_cancel on a read of a silent module, 50 reads:")
    print(f"   median {float(median):.2f} ms, longest {float(longest):.2f} ms, "
          f"{cancelled} of 50 ended KORVEL_ECANCELED  (goal: at most 50 ms)")

    print(f"5. register 0 of {MODULES} modules, median of {ROUNDS} rounds:")
    print(f"   korvel.aio, a Module each   {statistics.median(aio):8.1f} ms")
    print(f"   korvel.read_many            {statistics.median(many):8.1f} ms")
    print(f"   ratio aio / read_many       {statistics.median(aio) / statistics.median(many):8.2f}"
          "  (goal: at most 1.30)")


def korvel_in_range(host):
    """True for FIRST..LAST."""
    def key(h):
        return tuple(int(part) for part in h.split("."))
    return key(FIRST) <= key(host) <= key(LAST)


if __name__ == "__main__":
    main()
    fleets()
