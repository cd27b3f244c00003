"""The soak's figures, the targets they are held to, and the printed table."""
import re
import statistics

RETRY = re.compile(r"retry_in_secs=([0-9.]+)")
LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT")  # a log record, not the banner a new connection prints
LOST = "mất kết nối tới Edge"
NOTICE_LIMIT = 40.0  # seconds for a silent fault to be noticed
RECOVERY_SLACK = 3.0  # seconds after the attempt the back-off allowed
MEMORY_SLACK_KIB = 2048
# After the load, against the first minute: the inspector keeps its newest 200
# records with their bodies, so which transfers came last moves its size by a
# few MiB (seen: 2.1 MiB in a 3-minute run with no leak). A leak grows with
# time; the long runs' trend keeps the fixed slack.
AFTER_LOAD_SLACK_SHARE = 0.10
FD_SLACK = 5


def reconnects(lines):
    """(time, announced wait) of every lost connection the program logged."""
    out = []
    for t, line in lines:
        if LOST in line:
            m = RETRY.search(line)
            out.append((t, float(m.group(1)) if m else 0.0))
    return out


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(share * (len(ordered) - 1))))]


def fault_figures(soak, lost):
    faults = []
    for r in soak.records:
        f = {"kind": r["kind"], "length_s": round(r["ended"] - r["began"], 1)}
        if r["recovered"] is None:
            f["recovered_after_s"] = None
        else:
            f["recovered_after_s"] = round(max(0.0, r["recovered"] - r["ended"]), 2)
            # The attempt that succeeded was due when the last wait announced before it ran out.
            due = [t + wait for t, wait in lost if t <= r["recovered"]]
            attempt = due[-1] if due else 0.0
            if r["syn_dropped"] and r["began"] < attempt <= r["ended"]:
                # An attempt made while SYNs were dropped connects when the kernel sends its SYN again.
                attempt = min(t for t in (attempt + 1, attempt + 3, attempt + 7, attempt + 15) if t >= r["ended"])
            allowed = max(0.0, attempt - r["ended"]) + RECOVERY_SLACK
            f["allowed_s"] = round(allowed, 2)
        if r["silent"]:
            after = [t for t, _ in lost if t >= r["began"]]
            f["noticed_after_s"] = round(after[0] - r["began"], 1) if after else None
        faults.append(f)
    by_kind = {}
    for f in faults:
        if f["recovered_after_s"] is not None:
            by_kind.setdefault(f["kind"], []).append(f["recovered_after_s"])
    summary = {k: {"p50": percentile(v, 0.5), "p95": percentile(v, 0.95), "max": max(v), "n": len(v)}
               for k, v in by_kind.items()}
    return faults, summary


def availability(soak, faults_too=True):
    """Answered probes among those made while the origin was meant to be up
    (and, with `faults_too` off, while no fault was in force or being recovered from)."""
    down = [(r["began"], r["recovered"] or r["ended"]) for r in soak.records if r["origin_down"] or not faults_too]
    counted = [ok for t, ok in soak.probe.series if not any(a <= t <= b for a, b in down)]
    return round(100.0 * sum(counted) / max(1, len(counted)), 2), len(counted)


def outages(series):
    """(start, end) of every run of unanswered probes."""
    spans, start = [], None
    for t, ok in series:
        if not ok and start is None:
            start = t
        elif ok and start is not None:
            spans.append((start, t))
            start = None
    return spans


def longest_outage(soak, lost):
    spans = outages(soak.probe.series)
    if not spans:
        return None
    a, b = max(spans, key=lambda s: s[1] - s[0])
    lines = sum(1 for t, line in soak.client.lines if a <= t <= b and LOG_LINE.match(line))
    attempts = sum(1 for t, _ in lost if a <= t <= b)
    minutes = max((b - a) / 60.0, 1.0 / 60.0)
    return {"seconds": round(b - a, 1), "log_lines": lines, "attempts": attempts,
            "log_lines_per_minute": round(lines / minutes, 1)}


def too_early_attempts(lost):
    """Attempts made before the announced wait ran out (each is logged when it failed)."""
    early = []
    for (t1, wait), (t2, _) in zip(lost, lost[1:]):
        if t2 - t1 < wait - 0.25:
            early.append({"after_s": round(t2 - t1, 2), "announced_s": wait})
    return early


def transfers(soak):
    totals = {}
    for w in soak.workers:
        for key, n in w.counts.snapshot().items():
            name = f"{type(w).__name__}: {key}"
            totals[name] = totals.get(name, 0) + n
    kinds = {"complete": 0, "failed visibly": 0, "not started (tunnel down)": 0, "corrupted": 0,
             "cut taken for complete": 0}
    for name, n in totals.items():
        key = name.split(": ", 1)[1]
        if key in ("complete", "echoed"):
            kinds["complete"] += n
        elif key in ("failed", "errors"):
            kinds["failed visibly"] += n
        elif key == "not started":
            kinds["not started (tunnel down)"] += n
        elif key == "corrupted":
            kinds["corrupted"] += n
        elif key == "cut seen as an end":
            kinds["cut taken for complete"] += n
    for key, n in soak.origin_stats.items():
        if "seen as an end" in key:
            kinds["cut taken for complete"] += n
    kinds["ended by a killed peer"] = 0
    for t, what in events(soak):
        if what.startswith("[killed peer]") and "FIN" in what:
            kinds["cut taken for complete"] -= 1
            kinds["ended by a killed peer"] += 1
    return kinds, totals


def events(soak):
    """The forbidden outcomes seen by the load, those at a killed peer marked so."""
    kills = [(r["began"], r["ended"] + 1.0) for r in soak.records if r["kills_a_peer"]]
    out = []
    for w in soak.workers:
        for t, what in w.events:
            mark = "[killed peer] " if any(a <= t <= b for a, b in kills) else ""
            out.append((t, mark + what))
    return sorted(out)


def memory(soak, loaded_until, idle):
    mine = [s for s in soak.samples if s["who"] == "client"]
    # What the program held in its first minute, load on: the most of it, as a sample
    # can fall between two connections (a short run's faults start within that minute).
    minute = [s for s in mine if s["t"] <= soak.first_minute] or mine[:1]
    first = {"rss_kib": max(s["rss_kib"] for s in minute), "fds": max(s["fds"] for s in minute)}
    loaded = [s for s in mine if soak.first_minute <= s["t"] <= loaded_until]
    per_minute, next_at = [], soak.t0
    for s in mine:
        if s["t"] >= next_at:
            per_minute.append({"minute": round((s["t"] - soak.t0) / 60), "rss_kib": s["rss_kib"], "fds": s["fds"]})
            next_at = s["t"] + 60
    slope = 0.0
    if len(loaded) >= 3:
        slope = statistics.linear_regression([s["t"] / 3600 for s in loaded], [s["rss_kib"] for s in loaded]).slope
    third = len(loaded) // 3
    trend = None
    if loaded and loaded[-1]["t"] - loaded[0]["t"] >= 20 * 60:  # long runs: last third of the load against the first
        trend = {"first_third_median_kib": statistics.median(s["rss_kib"] for s in loaded[:third]),
                 "last_third_median_kib": statistics.median(s["rss_kib"] for s in loaded[-third:]),
                 "first_third_median_fds": statistics.median(s["fds"] for s in loaded[:third]),
                 "last_third_median_fds": statistics.median(s["fds"] for s in loaded[-third:])}
    tray = [s for s in soak.samples if s["who"] == "tray"]
    return {"first_minute": {"rss_kib": first["rss_kib"], "fds": first["fds"]},
            "after_load": {"rss_kib": idle[0], "fds": idle[1]},
            "peak_rss_kib": max(s["rss_kib"] for s in mine), "peak_fds": max(s["fds"] for s in mine),
            "rss_slope_kib_per_hour": round(slope), "trend": trend, "per_minute": per_minute,
            "tray_first_last": [(s["rss_kib"], s["fds"]) for s in (tray[0], tray[-1])] if tray else None}


def figures(soak, rounds, loaded_until, idle):
    lost = reconnects(soak.client.lines)
    faults, summary = fault_figures(soak, lost)
    avail, probes = availability(soak)
    calm, calm_probes = availability(soak, faults_too=False)
    kinds, totals = transfers(soak)
    return {
        "minutes": round((loaded_until - soak.t0) / 60, 1), "rounds": rounds, "notes": soak.notes,
        "availability_percent": avail, "probes": probes,
        "availability_between_faults_percent": calm, "probes_between_faults": calm_probes,
        "faults": faults, "recovery_by_kind": summary,
        "reconnects": len(lost), "attempts_before_their_wait": too_early_attempts(lost),
        "longest_outage": longest_outage(soak, lost),
        "transfers": kinds, "load_counts": totals,
        "forbidden_events": [(round(t - soak.t0, 2), what) for t, what in events(soak)], "origin_counts": soak.origin_stats,
        "memory": memory(soak, loaded_until, idle),
        "exit_codes": soak.exit_codes, "crashes": sum(1 for c in soak.exit_codes.values() if c != 0),
        "tray": {"newt_running_at_end": soak.newt_running, "newt_left_after_exit": soak.newt_left,
                 "control_plane_window": soak.cp_window},
    }


def failures(fig):
    missed = []
    if fig["crashes"]:
        missed.append(f"exit codes {fig['exit_codes']}")
    t = fig["transfers"]
    if t["corrupted"] or t["cut taken for complete"]:
        missed.append(f"transfers {t}")
    for f in fig["faults"]:
        if f["recovered_after_s"] is None:
            missed.append(f"«{f['kind']}»: the tunnel never answered again")
        elif f["recovered_after_s"] > f["allowed_s"]:
            missed.append(f"«{f['kind']}»: answered {f['recovered_after_s']} s after, allowed {f['allowed_s']} s")
        if "noticed_after_s" in f and (f["noticed_after_s"] is None or f["noticed_after_s"] > NOTICE_LIMIT):
            missed.append(f"«{f['kind']}»: noticed after {f['noticed_after_s']} s")
    if fig["attempts_before_their_wait"]:
        missed.append(f"attempts before their wait: {fig['attempts_before_their_wait']}")
    o = fig["longest_outage"]
    if o and o["log_lines"] > 3 * o["attempts"] + 3:
        missed.append(f"longest outage logged {o['log_lines']} lines for {o['attempts']} attempts")
    m = fig["memory"]
    slack = max(MEMORY_SLACK_KIB, AFTER_LOAD_SLACK_SHARE * m["first_minute"]["rss_kib"])
    if m["after_load"]["rss_kib"] > m["first_minute"]["rss_kib"] + slack:
        missed.append(f"memory after the load {m['after_load']} against the first minute {m['first_minute']}")
    if m["after_load"]["fds"] > m["first_minute"]["fds"] + FD_SLACK:
        missed.append(f"descriptors after the load {m['after_load']} against the first minute {m['first_minute']}")
    trend = m["trend"]
    if trend and (trend["last_third_median_kib"] > trend["first_third_median_kib"] + MEMORY_SLACK_KIB
                  or trend["last_third_median_fds"] > trend["first_third_median_fds"] + FD_SLACK):
        missed.append(f"memory or descriptors grow under load: {trend}")
    tray = fig["tray"]
    if tray["newt_running_at_end"] != 1 or tray["newt_left_after_exit"] != 0:
        missed.append(f"newt processes {tray}")
    cp = tray["control_plane_window"]
    if cp is None:
        missed.append("the Control Plane fault did not run")
    elif cp["requests_after"] < 1:
        missed.append("the tray made no grant request once the Control Plane answered again")
    return missed


def print_report(fig):
    print(f"\nSoak: {fig['minutes']} minutes under load, {fig['rounds']} whole round(s) of faults, "
          f"{len(fig['faults'])} faults in all")
    for note in fig["notes"]:
        print("  note: " + note)
    print(f"  availability        {fig['availability_percent']} % of {fig['probes']} probes (origin up)")
    print(f"  between faults      {fig['availability_between_faults_percent']} % of "
          f"{fig['probes_between_faults']} probes (no fault in force, none being recovered from)")
    print(f"  reconnects          {fig['reconnects']}")
    print("  recovery after each fault ends (s):")
    for kind, s in fig["recovery_by_kind"].items():
        print(f"    {kind:34} p50 {s['p50']:6.2f}  p95 {s['p95']:6.2f}  max {s['max']:6.2f}  (n={s['n']})")
    for f in fig["faults"]:
        if "noticed_after_s" in f:
            print(f"  silence noticed     {f['kind']}: {f['noticed_after_s']} s")
    print(f"  transfers           {fig['transfers']}")
    for t, what in fig["forbidden_events"]:
        print(f"    at {t} s: {what}")
    m = fig["memory"]
    print(f"  memory (client)     first minute {m['first_minute']}, after the load {m['after_load']}, "
          f"peak {m['peak_rss_kib']} KiB / {m['peak_fds']} fds, slope {m['rss_slope_kib_per_hour']} KiB/h")
    if m["trend"]:
        print(f"    trend under load: {m['trend']}")
    print("    per minute: " + ", ".join(f"{p['minute']}:{p['rss_kib']}K/{p['fds']}" for p in m["per_minute"]))
    print(f"  longest outage      {fig['longest_outage']}")
    print(f"  crashes             {fig['crashes']} (exit codes {fig['exit_codes']})")
    print(f"  tray                {fig['tray']}")
