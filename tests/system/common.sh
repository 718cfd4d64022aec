# What the system checks of this folder share; each of them sources this file. They run the real
# program against the fake exchange on 127.0.0.1, as root, and print a PASS/FAIL table.
#
# REALDATA (default ../shared/realdata beside the repository) holds the real exchange files the
# served days are made from.

REALDATA=${REALDATA:-$(realpath "$(dirname "${BASH_SOURCE[0]}")/../../../shared/realdata" 2>/dev/null || true)}

# need_realdata: stops the check when the real exchange files are not there.
need_realdata() {
  [[ -d $REALDATA/nse_udiff ]] || { echo "real data folder not found: $REALDATA" >&2; exit 2; }
}

# check NAME OK(0/1) DETAIL: one line of the table (CHECK_WIDTH the width of the name column);
# FAILED becomes 1 on the first failed check.
RESULTS=()
FAILED=0
CHECK_WIDTH=62
check() {
  local verdict=PASS
  if [[ $2 != 0 ]]; then verdict=FAIL; FAILED=1; fi
  RESULTS+=("$(printf "%-4s  %-${CHECK_WIDTH}s %s" "$verdict" "$1" "$3")")
  printf '  %-4s %s %s\n' "$verdict" "$1" "$3"
}

# make_days OUT STOCKS DAYS PICK HELD LIST: the daily files the fake exchange serves from OUT, made
# from one real NSE day. DAYS weekdays up to the newest one on or before today in India
# (UTC+05:30), each with the real rows of STOCKS stocks (PICK "first": the first STOCKS EQ rows;
# "nifty50": the NIFTY 50 members, then others up to STOCKS), their prices rising 0.3 % a day and
# each day's previous closes the day before's closes. HELD: how many of the newest days are kept
# back in OUT/held/ (moved to the served folder when the check wants them), or "all": every day in
# OUT/all/ and none served, the check linking those it wants. LIST 1: the NIFTY 50 member list is
# served too. Prints the days, oldest first, as YYYYMMDD.
make_days() {
  python3 - "$@" "$REALDATA" <<'EOF' || { echo "making the day files failed" >&2; exit 1; }
import csv, datetime, io, os, sys, zipfile
out, n, n_days, pick, held_days, member_list, realdata = sys.argv[1:8]
n, n_days = int(n), int(n_days)
now = datetime.datetime.utcnow() + datetime.timedelta(hours=5, minutes=30)
day, days = now.date(), []
while len(days) < n_days:
    if day.weekday() < 5: days.append(day)
    day -= datetime.timedelta(days=1)
days.reverse()
src = os.path.join(realdata, "nse_udiff", "BhavCopy_NSE_CM_0_0_0_20250829_F_0000.csv")
with open(src, newline="") as f:
    rows = list(csv.reader(f))
header, body = rows[0], [r for r in rows[1:] if r[8] == "EQ"]
members_csv = os.path.join(realdata, "nse_index_members", "ind_nifty50list.csv")
if pick == "nifty50":
    with open(members_csv, newline="") as f:
        members = [r["Symbol"].strip() for r in csv.DictReader(f)]
    chosen = [r for r in body if r[7] in members]
    chosen += [r for r in body if r[7] not in members][: max(0, n - len(chosen))]
else:
    chosen = body[:n]
col = {name: i for i, name in enumerate(header)}
prices = ["OpnPric", "HghPric", "LwPric", "ClsPric", "LastPric", "PrvsClsgPric", "SttlmPric"]
cm = os.path.join(out, "nsearchives", "content", "cm")
kept = os.path.join(out, "all" if held_days == "all" else "held")
os.makedirs(cm), os.makedirs(kept)
for k, d in enumerate(days):
    text = io.StringIO()
    w = csv.writer(text, lineterminator="\n")
    w.writerow(header)
    iso, f = d.isoformat(), 1 + 0.003 * k
    for r in chosen:
        r = list(r)
        r[col["TradDt"]] = r[col["BizDt"]] = iso
        for p in prices:
            if r[col[p]]: r[col[p]] = "%.2f" % (float(r[col[p]]) * (f / (1 + 0.003 * (k - 1)) if p == "PrvsClsgPric" else f))
        w.writerow(r)
    name = "BhavCopy_NSE_CM_0_0_0_%s_F_0000.csv" % d.strftime("%Y%m%d")
    back = held_days == "all" or k >= len(days) - int(held_days)
    with zipfile.ZipFile(os.path.join(kept if back else cm, name + ".zip"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(name, text.getvalue())
    print(d.strftime("%Y%m%d"))
if member_list == "1":
    ind = os.path.join(out, "nsearchives", "content", "indices")
    os.makedirs(ind)
    with open(members_csv, "rb") as f, open(os.path.join(ind, "ind_nifty50list.csv"), "wb") as g:
        g.write(f.read())
EOF
}

# start_fake [ARGS...]: the fake exchange ($FAKE) serving $WORK/exchange, its output in
# $WORK/fake.out and fake.err; sets FAKE_PID and BASE and exports the addresses the program is to
# use instead of the real ones, and TZ.
start_fake() {
  "$FAKE" "$@" "$WORK/exchange" > "$WORK/fake.out" 2> "$WORK/fake.err" &
  FAKE_PID=$!
  for _ in $(seq 50); do [[ -s $WORK/fake.out && $(wc -l < "$WORK/fake.out") -ge 5 ]] && break; sleep 0.1; done
  BASE=$(head -1 "$WORK/fake.out")
  [[ $BASE == http://127.0.0.1:* ]] || { echo "the fake exchange did not start" >&2; cat "$WORK/fake.err" >&2; exit 1; }
  eval "$(grep '^export ' "$WORK/fake.out")"
  export KESTRIX_URL_WEBSITE=$BASE/maker KESTRIX_URL_INDEX_PROVIDER=$BASE/indexprovider
  export TZ=:/etc/localtime
}

# keep_exports LABEL DIR...: when KEEP_EXPORTS names a folder (tests/system/same_exports sets it),
# a copy of each export tree DIR as the program's run left it, in
# KEEP_EXPORTS/CHECK/NN-LABEL/K-NAME (NN counts the calls of the check, K is DIR's place among
# the arguments, NAME its last part); a DIR that is not there is noted as the file K-NAME.absent,
# a drive's lost+found left out. The check's work folder is noted in KEEP_EXPORTS/CHECK/work, so
# that a link into it reads the same from two runs. Without KEEP_EXPORTS it does nothing; it
# leaves $? as it found it, so that a check may call it between a run and the test of its status.
keep_exports() {
  local status=$? label=$1 root n k=0 d name step
  [[ -n ${KEEP_EXPORTS:-} ]] || return $status
  shift
  root=$KEEP_EXPORTS/$(basename "$0")
  mkdir -p "$root"
  n=$(($(cat "$root/count" 2> /dev/null || echo 0) + 1))
  echo "$n" > "$root/count"
  [[ -f $root/work ]] || echo "${WORK:-}" > "$root/work"
  step=$root/$(printf '%02d' "$n")-${label//[^A-Za-z0-9._-]/_}
  mkdir -p "$step"
  for d in "$@"; do
    k=$((k + 1))
    name=$k-$(basename "$d")
    if [[ -d $d ]]; then
      cp -a "$d" "$step/$name" || echo "keep_exports: $d not copied whole" >&2
      rm -rf "${step:?}/$name/lost+found"
    else
      : > "$step/$name.absent"
    fi
  done
  return $status
}
