"""The rows: which the command line chose, their targets, and measuring one row in interleaved repeats."""

import contextlib
from dataclasses import dataclass, field

from runbench.cache import make_cold, make_hot, resident_per_file, resident_share
from runbench.limits import hash_ceiling_seconds
from runbench.machine import machine_reclaim_paused, usable_cpus
from runbench.outputs import check_outputs
from runbench.running import per_file_command, split_for_exec, timed_run

# The states each workload is measured in; "-" where the page cache plays no part.
# "-noring": ours and the peer started with io_uring refused by a seccomp filter, as a container's default profile
# refuses it.
RowStates = {"large": ("cold", "hot", "half"), "many": ("cold", "hot"), "small": ("cold", "hot", "half", "cold-noring", "hot-noring"),
             "tree": ("cold", "hot", "cold-noring", "hot-noring"), "missing": ("cold",), "mixed": ("cold",),
             "names": ("-",)}
NoRing = "-noring"


def base_state(state):
    """The page-cache state a row is measured in."""
    return state[:-len(NoRing)] if state.endswith(NoRing) else state


def chosen_rows(selection):
    """(workload, state) pairs named by --rows: a token names a workload, a state, or workload-state."""
    tokens = [token.strip() for token in selection.split(",") if token.strip()]
    every = [(key, state) for key, states in RowStates.items() for state in states]
    combined = {f"{key}-{state}" for key, state in every if state != "-"}
    known = set(RowStates) | {"cold", "hot", "half", "noring"} | combined | {"all"}
    unknown = [token for token in tokens if token not in known]
    if unknown:
        raise SystemExit(f"run-bench: unknown rows {', '.join(unknown)}; choose from {', '.join(sorted(known))}")
    return [(key, state) for key, state in every
            if "all" in tokens or key in tokens or state in tokens or f"{key}-{state}" in tokens
            or ("noring" in tokens and state.endswith(NoRing))]


def targets(key, state, loaded):
    """The checks of a row as (what is compared, its bound): ratios of ours to the peer, to the serial peer's CPU
    or to the limit, MiB of RSS, the share left in the page cache. With every core busy (--load) only the wall
    bounds of the small and tree rows apply, and looser."""
    if loaded:
        wall_bounds = {("small", "hot"): 0.80, ("tree", "hot"): 0.80, ("small", "cold"): 0.35, ("tree", "cold"): 0.35}
        cpu_bounds = {}
    else:
        wall_bounds = {("small", "hot"): 0.50, ("tree", "hot"): 0.50, ("small", "cold"): 0.25, ("tree", "cold"): 0.35,
                       ("many", "cold"): 1.00, ("many", "hot"): 1.00, ("missing", "cold"): 0.50, ("mixed", "cold"): 0.50,
                       ("small", "cold-noring"): 0.50, ("tree", "cold-noring"): 0.50,
                       ("small", "hot-noring"): 0.70, ("tree", "hot-noring"): 0.70}
        cpu_bounds = {("small", "hot"): 0.90, ("tree", "hot"): 0.95, ("small", "cold"): 0.60, ("tree", "cold"): 0.70,
                      ("small", "cold-noring"): 1.00, ("tree", "cold-noring"): 1.00,
                      ("small", "hot-noring"): 1.00, ("tree", "hot-noring"): 1.00}
    checks = []
    if key == "large" and state != "half":
        checks.append(("limit", 1.05))
    if key == "many" and not loaded:
        checks.append(("limit", 1.25))
        checks.append(("serial cpu", 1.10))
    if (key, state) in wall_bounds:
        checks.append(("wall", wall_bounds[(key, state)]))
    if (key, state) in cpu_bounds:
        checks.append(("cpu", cpu_bounds[(key, state)]))
    checks.append(("rss", 110 if key == "names" else 48))
    if base_state(state) == "cold":
        checks.append(("cache", 0))
    if state == "half":
        checks.append(("kept", None))
    if key == "small" and base_state(state) == "cold":
        checks.append(("device", None))
    return checks


@dataclass
class HalfCached:
    """One half-cached run: what of the files changed, and what of the control files, cached at the same time but
    not read by the run, the page cache lost meanwhile (reclaim by the system, not the program)."""
    cached_files: int           # files with pages cached before the run
    lost_files: int             # files with fewer pages cached after it
    left_files: int             # files with more
    bytes_before: int
    bytes_after: int
    control_lost: int           # bytes


@dataclass
class Measured:
    ours: list = field(default_factory=list)        # Run per repeat
    peer: list = field(default_factory=list)
    our_resident: list = field(default_factory=list)   # share of the files resident after each of ours' runs
    peer_resident: list = field(default_factory=list)
    half: list = field(default_factory=list)        # HalfCached per repeat
    left_behind: list = field(default_factory=list) # a few of the files left cached by ours' worst cold run
    serial: list = field(default_factory=list)      # the serial peer's Run per repeat, beside a per-file peer
    peer_processes: int = 1
    problem: str = None
    reclaim_paused: int = 0       # the machine's reclaim schemes stopped while the row ran
    ceiling_per_gib: list = field(default_factory=list)  # the hash ceiling beside each repeat, seconds per GiB


def prepare(workload, state, context):
    if state == "cold":
        make_cold(workload.files, context["drop_all"], context["keep_warm"])
    elif state == "hot":
        make_hot(workload.files)
    elif state == "half":
        make_cold(workload.files + context["control"], context["drop_all"], context["keep_warm"])
        workload.half_cached(workload.files)
        make_hot(context["control"])


def measure_row(workload, row_state, pair, repeats, context):
    ours, algorithm, our_program, peer_prefix = pair
    our_command = [our_program, "-l", workload.list_file] if workload.by_list else [our_program] + workload.names
    if row_state.endswith(NoRing):
        # Where a seccomp filter refuses io_uring, every process runs under it, and its check of every system call
        # costs the peer as it costs ours.
        our_command = [context["without_ring"]] + our_command
        peer_prefix = [context["without_ring"]] + peer_prefix
    state = base_state(row_state)
    serial_commands = split_for_exec(peer_prefix, workload.names, context["budget"]) if workload.peer else None
    peer_commands = [per_file_command(peer_prefix, workload.names, usable_cpus())] if workload.per_file_peer \
        else serial_commands
    measured = Measured(peer_processes=len(peer_commands) if peer_commands else 0)
    with machine_reclaim_paused() if state == "half" else contextlib.nullcontext(0) as paused:
        measured.reclaim_paused = paused
        measure_repeats(workload, state, our_command, ours, algorithm, peer_commands, serial_commands, repeats,
                        context, measured)
    return measured


# The rows held to a limit that counts the hash ceiling.
LimitRows = ("large", "many")


def measure_repeats(workload, state, our_command, ours, algorithm, peer_commands, serial_commands, repeats, context,
                    measured):
    for _ in range(repeats):
        prepare(workload, state, context)
        before = resident_per_file(workload.files) if state == "half" else None
        control_before = resident_per_file(context["control"]) if state == "half" else None
        our_run = timed_run([our_command], context["measure_memory"])
        after = resident_per_file(workload.files) if state in ("cold", "half") else None
        measured.ours.append(our_run)
        if workload.key in LimitRows and state in ("cold", "hot") and context.get("ceiling"):
            # The machine's speed drifts by more than a limit's margin within minutes: the ceiling a row is held
            # to is measured beside each of its runs, not only once before every row, over as many bytes as the
            # one before, so that with every core busy it gets its share of a processor as ours does.
            ceiling = hash_ceiling_seconds(context["ceiling"], context["ceiling_megabytes"], algorithm=algorithm)
            measured.ceiling_per_gib.append(ceiling[algorithm])
        if state in ("cold", "half") and after is not None:
            share = sum(after) / (workload.total_bytes or 1)
            if state == "cold" and share > max(measured.our_resident, default=0):
                measured.left_behind = [name for name, cached in zip(workload.files, after) if cached][:3]
            measured.our_resident.append(share)
        if before is not None and after is not None:
            control_after = resident_per_file(context["control"])
            measured.half.append(HalfCached(
                cached_files=sum(1 for value in before if value),
                lost_files=sum(1 for was, now in zip(before, after) if now < was),
                left_files=sum(1 for was, now in zip(before, after) if now > was),
                bytes_before=sum(before), bytes_after=sum(after),
                control_lost=sum(control_before) - sum(control_after)))
        peer_run = None
        if peer_commands:
            prepare(workload, state, context)
            peer_run = timed_run(peer_commands, context["measure_memory"])
            measured.peer.append(peer_run)
            if state in ("cold", "half"):
                share = resident_share(workload.files, workload.total_bytes)
                if share is not None:
                    measured.peer_resident.append(share)
        measured.problem = measured.problem or check_outputs(workload, ours, our_run, peer_run,
                                                             peer_in_any_order=workload.per_file_peer)
        if workload.per_file_peer:
            prepare(workload, state, context)
            serial_run = timed_run(serial_commands, context["measure_memory"])
            measured.serial.append(serial_run)
            measured.problem = measured.problem or check_outputs(workload, ours, our_run, serial_run)
