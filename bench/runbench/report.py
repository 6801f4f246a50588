"""The printed report: the machine, the limits, the table with min/median/max, the notes and the verdicts."""

import statistics

from runbench.machine import describe_machine, usable_cpus
from runbench.limits import DeviceDepth, DeviceReads, large_limit, many_limit
from runbench.rows import targets
from runbench.running import GnuTime

def spread(values):
    """min med max of seconds, each in five characters."""
    if not values:
        return f"{'':17}"
    def short(value):
        return f"{value:5.3f}" if value < 10 else f"{value:5.2f}" if value < 100 else f"{value:5.1f}"
    return " ".join(short(value) for value in (min(values), statistics.median(values), max(values)))


def report(options, folder, workloads, chosen, pairs, context, limits, results, loads):
    median = statistics.median
    verdicts = []
    notes = []

    def verdict(label, ok):
        if options.smoke or ok is None:
            return f"{label} -"
        verdicts.append(ok)
        return f"{label} {'met' if ok else 'MISSED'}"

    print(f"Machine: {describe_machine(folder)}")
    cold = "page cache dropped (drop_caches), programs read back in" if context["drop_all"] else \
        "the files evicted one by one (fadvise)"
    print(f"Cold runs: {cold}; hot runs: files read once before; "
          f"{options.repeats} interleaved repeats (ours, peer, ours, ...).")
    load = f"LOADED: {options.load} busy loops ran during the measurement" if options.load else "no load added"
    print(f"Load: {load}; load average {loads[0]} before, {loads[1]} after.")
    if limits:
        per_gib = limits["hash_per_gib"]
        if "hash" in limits:
            size_gib = options.large_mib / 1024
            hash_time, direct_time = limits["hash"], limits["direct"]
            print(f"hash ceiling   SHA-1 {1 / per_gib['sha1']:.2f} GiB/s ({hash_time['sha1']:.3f} s per file), "
                  f"MD5 {1 / per_gib['md5']:.2f} GiB/s ({hash_time['md5']:.3f} s)")
            print(f"direct read    {size_gib / direct_time:.2f} GiB/s ({direct_time:.3f} s per file, 2 MiB O_DIRECT "
                  "reads)")
            print(f"buffered read  {size_gib / limits['buffered']:.2f} GiB/s ({limits['buffered']:.3f} s per file, "
                  "cold, 2 MiB reads with read-ahead, each dropped after; for reference, not a target)")
            if limits["device"]:
                print(f"device         {limits['device']:.3f} s for {DeviceReads:,} random 4 KiB O_DIRECT reads of "
                      f"the large file, {DeviceDepth} in flight (io_uring); the small cold rows print ours / device")
        else:
            print(f"hash ceiling   SHA-1 {1 / per_gib['sha1']:.2f} GiB/s ({per_gib['sha1']:.3f} s per GiB), "
                  f"MD5 {1 / per_gib['md5']:.2f} GiB/s ({per_gib['md5']:.3f} s)")
        if "many" in limits:
            many, size_gib = limits["many"], workloads["many"].total_bytes / (1 << 30)
            readers, at_once, reads = many["readers"], many["hash_per_gib_at_once"], many["reads"]
            print(f"many files     {len(workloads['many'].files)} files, {readers} at once: hash SHA-1 "
                  f"{1 / at_once['sha1']:.2f} GiB/s in all ({per_gib['sha1'] / at_once['sha1']:.2f} x one core), "
                  f"MD5 {1 / at_once['md5']:.2f} GiB/s ({per_gib['md5'] / at_once['md5']:.2f} x); "
                  "for reference, the limit counts one core's rate")
            print(f"               read cold {size_gib / reads['cold']:.2f} GiB/s ({reads['cold']:.3f} s, 2 MiB O_DIRECT "
                  f"reads), {size_gib / reads['buffered']:.2f} GiB/s ({reads['buffered']:.3f} s, with read-ahead, "
                  f"each dropped after; the limit takes the faster); cached {size_gib / reads['hot']:.2f} GiB/s "
                  f"({reads['hot']:.3f} s, buffered)")
    print("Rows:")
    for key in dict.fromkeys(key for key, _ in chosen):
        print(f"  {key:<8} {workloads[key].description}")
    print()
    spreads = "  min   med   max"
    header = (f"{'row':<7} {'state':<11} {'program':<7}  {'ours wall s':<17}  {'peer wall s':<17}  "
              f"{'wall':>5}  {'ours CPU s':<17}  {'peer CPU s':<17}  {'CPU':>5}  {'RSS MiB':>11}  "
              f"{'resident %':>11}  {'out':<4} verdicts")
    print(header)
    print(f"{'':<27}  {spreads}  {spreads}  {'o/p':>5}  {spreads}  {spreads}  {'o/p':>5}  {'ours  peer':>11}  "
          f"{'ours  peer':>11}")
    print("-" * len(header))
    mismatches = []
    for key, state in chosen:
        workload = workloads[key]
        for ours, algorithm, _, _ in pairs:
            measured = results[(key, state, ours)]
            our_wall = [run.wall for run in measured.ours]
            our_cpu = [run.cpu for run in measured.ours]
            peer_wall = [run.wall for run in measured.peer]
            peer_cpu = [run.cpu for run in measured.peer]
            wall_ratio = median(our_wall) / median(peer_wall) if peer_wall else None
            cpu_ratio = median(our_cpu) / median(peer_cpu) if peer_cpu and median(peer_cpu) > 0 else None
            our_peak = max((run.peak_kib or 0) for run in measured.ours) / 1024 if context["measure_memory"] else None
            peer_peak = max((run.peak_kib or 0) for run in measured.peer) / 1024 \
                if context["measure_memory"] and measured.peer else None
            our_resident = max(measured.our_resident) if measured.our_resident else None
            peer_resident = max(measured.peer_resident) if measured.peer_resident else None

            def ratio(value):
                return f"{value:5.2f}" if value is not None else f"{'':5}"

            # The hash ceiling measured beside the row's own runs where it was, else the one measured before.
            beside = median(measured.ceiling_per_gib) if measured.ceiling_per_gib else None
            checks = []
            for check, bound in targets(key, state, options.load > 0):
                if check == "limit" and key == "many":
                    limit, read, hashing = many_limit(limits, workload, state, algorithm, beside)
                    checks.append(verdict(f"limit {median(our_wall) / limit:.2f}x<={bound}",
                                          median(our_wall) <= bound * limit))
                elif check == "limit":
                    limit = large_limit(limits, options.large_mib, algorithm, beside)
                    checks.append(verdict(f"limit {median(our_wall) / limit:.2f}x<={bound}",
                                          median(our_wall) <= bound * limit))
                elif check == "serial cpu":
                    serial_cpu = [run.cpu for run in measured.serial]
                    serial_ratio = median(our_cpu) / median(serial_cpu) if serial_cpu else None
                    checks.append(verdict(f"CPU/serial {ratio(serial_ratio).strip()}<={bound:.2f}",
                                          None if serial_ratio is None else serial_ratio <= bound))
                elif check == "wall":
                    checks.append(verdict(f"wall<={bound:.2f}", None if wall_ratio is None else wall_ratio <= bound))
                elif check == "cpu":
                    checks.append(verdict(f"CPU<={bound:.2f}", None if cpu_ratio is None else cpu_ratio <= bound))
                elif check == "rss":
                    checks.append(verdict(f"RSS<={bound}", None if our_peak is None else our_peak <= bound))
                elif check == "device":
                    if limits and limits.get("device"):
                        checks.append(f"device {median(our_wall) / limits['device']:.2f}x")
                elif check == "cache":
                    checks.append(verdict("0% left", None if our_resident is None else our_resident == 0))
                    if measured.left_behind:
                        notes.append(f"{key} cold, {ours}: files left cached by its worst run include "
                                     + ", ".join(measured.left_behind))
                elif check == "kept":
                    # A repeat in which the control files lost pages too ran while the system itself reclaimed
                    # cached pages (here a proactive reclaim of pages it finds idle): what the run's files lost
                    # then is not the run's doing alone. Such repeats are passed over, unless every one was.
                    undisturbed = [run for run in measured.half if run.control_lost == 0]
                    judged = undisturbed or measured.half
                    worst = max(judged, key=lambda run: (run.lost_files + run.left_files, run.control_lost),
                                default=None)
                    checks.append(verdict("cached kept", None if worst is None else
                                          worst.lost_files + worst.left_files == 0))
                    if worst is not None:
                        passed_over = len(measured.half) - len(undisturbed) if undisturbed else 0
                        notes.append(f"{key} half, {ours}, worst repeat: {worst.cached_files:,} of "
                                     f"{len(workload.files):,} files cached before the run, {worst.bytes_before >> 10:,}"
                                     f" KiB; after it {worst.bytes_after >> 10:,} KiB; files that lost pages: "
                                     f"{worst.lost_files}, that gained some: {worst.left_files}; control files "
                                     f"untouched by the run lost {worst.control_lost >> 10:,} KiB meanwhile; "
                                     f"repeats passed over because the control files lost pages: {passed_over} of "
                                     f"{len(measured.half)}; the machine's own reclaim schemes paused meanwhile: "
                                     f"{measured.reclaim_paused}")
            if beside and limits:
                notes.append(f"{key} {state}, {ours}: the hash ceiling beside its runs "
                             f"{spread(measured.ceiling_per_gib)} s per GiB (min med max), before the rows "
                             f"{limits['hash_per_gib'][algorithm]:.3f}; its limit counts the one beside")
            if key == "many" and limits and "many" in limits:
                limit, read, hashing = many_limit(limits, workload, state, algorithm, beside)
                notes.append(f"{key} {state}, {ours}: limit {limit:.3f} s = max(read {read:.3f} s, hash "
                             f"{hashing:.3f} s over {limits['many']['readers']} cores); ours "
                             f"{median(our_wall) / limit:.2f} x it, the per-file peer "
                             f"{median(peer_wall) / limit:.2f} x")
            if measured.serial:
                serial_wall = [run.wall for run in measured.serial]
                serial_cpu = [run.cpu for run in measured.serial]
                notes.append(f"{key} {state}, {ours}: the peer ran one process per file, up to {usable_cpus()} at "
                             f"once; the serial peer, one process over every name: wall {spread(serial_wall)} s, CPU "
                             f"{spread(serial_cpu)} s (min med max); ours / serial: wall "
                             f"{median(our_wall) / median(serial_wall):.2f}, CPU "
                             f"{median(our_cpu) / median(serial_cpu):.2f}")
            if measured.peer_processes > 1:
                notes.append(f"{key} {state}: the peer's {len(workload.names):,} names exceed what one exec takes "
                             f"({context['budget']:,} bytes of arguments); it ran as {measured.peer_processes} "
                             "processes, one after the other, and its figures are their sums (RSS: the largest)")
            if measured.problem:
                mismatches.append(f"{key} {state}: {measured.problem}")

            def memory(value):
                return f"{value:5.1f}" if value is not None else "    -"

            def share(value):
                return f"{100 * value:5.1f}" if value is not None else "    -"

            print(f"{key:<7} {state:<11} {ours:<7}  {spread(our_wall)}  {spread(peer_wall)}  {ratio(wall_ratio)}  "
                  f"{spread(our_cpu)}  {spread(peer_cpu)}  {ratio(cpu_ratio)}  {memory(our_peak)} {memory(peer_peak)}  "
                  f"{share(our_resident)} {share(peer_resident)}  {'BAD' if measured.problem else 'ok':<4} "
                  + ", ".join(checks))
    print()
    for note in dict.fromkeys(notes):
        print(note)
    if not context["measure_memory"]:
        print(f"peak RSS: not measured ({GnuTime} missing)")
    if verdicts:
        print(f"targets met: {sum(verdicts)} of {len(verdicts)}" + (" (loaded)" if options.load else ""))
    for problem in mismatches:
        print(f"OUTPUT DIFFERS: {problem}")
    return 1 if mismatches else 0
