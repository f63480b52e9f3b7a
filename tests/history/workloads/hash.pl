# A small hash filled, partly deleted and summed over its sorted keys.
use strict;
use warnings;

my $n = shift;
my %table;
$table{"key" . ($_ * 7919 % $n)} = "v" x ($_ % 40) for 1 .. $n;
delete $table{"key$_"} for grep { $_ % 3 == 0 } 1 .. $n;
my $sum = 0;
$sum = ($sum * 31 + length($_) + length($table{$_})) % 1000000007 for sort keys %table;
printf "%d %d\n", scalar(keys %table), $sum;
