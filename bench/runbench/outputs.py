"""Checking that ours printed what it must, and that it agrees with the peer."""

import os
import re

from runbench.common import MissingMessage

def checksum_pairs(output, peer_format):
    """(name, digest) per line, from ours ("hex *name") or the peer's ("ALG(name)= hex"); (None, line) for a line
    in neither form."""
    pattern = rb"[A-Z0-9-]+\((.*)\)= ([0-9a-f]{32,40})" if peer_format else rb"([0-9a-f]{32,40}) \*(.*)"
    pairs = []
    for line in output.splitlines():
        match = re.fullmatch(pattern, line)
        if match is None:
            pairs.append((None, line))
        else:
            pairs.append(match.groups() if peer_format else (match.group(2), match.group(1)))
    return pairs


def check_outputs(workload, ours, our_run, peer_run, peer_in_any_order=False):
    """What is wrong with ours' output (and the peer's, when there is one), or None. Files that exist must get the
    same digests in list order from both (from a peer whose processes finish in any order, the same lines in
    some order); every missing name one message from ours, in list order."""
    existing = [os.fsencode(name) for name in workload.files]
    mine = checksum_pairs(our_run.stdout, False)
    if [name for name, _ in mine] != existing:
        return f"{ours} printed {len(mine)} checksum lines, expected one for each of the {len(existing)} files"
    if workload.missing and workload.missing_count_only:
        count = our_run.stderr.count(b": " + MissingMessage + b"\n")
        if count != len(workload.missing) or our_run.stderr.count(b"\n") != count:
            return f"{ours} reported {count} missing names of {len(workload.missing)}"
    elif our_run.stderr.splitlines() != [b"%s: %s: %s" % (ours.encode(), os.fsencode(name), MissingMessage)
                                         for name in workload.missing]:
        return f"{ours}'s error output is not one message per missing name, in list order"
    expected_status = 1 if workload.missing else 0
    if our_run.status != expected_status:
        return f"{ours} exited with status {our_run.status}, expected {expected_status}"
    if peer_run is not None:
        theirs = checksum_pairs(peer_run.stdout, True)
        if peer_in_any_order:
            order = {name: index for index, (name, _) in enumerate(mine)}
            theirs.sort(key=lambda pair: order.get(pair[0], len(order)))
        if theirs != mine:
            differing = sum(1 for a, b in zip(mine, theirs) if a != b) + abs(len(mine) - len(theirs))
            return f"{ours} and the peer disagree on {differing} of {len(existing)} files"
        if (peer_run.status != 0) != bool(workload.missing):
            return f"the peer exited with status {peer_run.status}"
    return None
