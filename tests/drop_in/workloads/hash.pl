# Fills a hash, builds its inverse, deletes a third of it and prints the
# sizes and a checksum over the sorted keys.
use strict;
use warnings;

my $n = shift;
my %table;
for my $i (1 .. $n) {
    $table{"key" . ($i * 7919 % $n)} = [$i, "v" x ($i % 50)];
}
my %inverse = map { $table{$_}[0] => $_ } keys %table;
delete $table{"key$_"} for grep { $_ % 3 == 0 } 1 .. $n;
my $sum = 0;
for my $key (sort keys %table) {
    $sum = ($sum * 31 + length($key) + $table{$key}[0] + length($table{$key}[1])) % 1000000007;
}
printf "%d %d %d\n", scalar(keys %table), scalar(keys %inverse), $sum;
