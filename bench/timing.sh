# Sourced by the benchmark scripts that time whole commands.
# now: the wall clock in seconds, with nanoseconds.
now() { date +%s.%N; }
# median: the median of the numbers on standard input, one a line (the
# upper one of an even count).
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
