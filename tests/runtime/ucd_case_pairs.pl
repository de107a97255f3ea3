#!/usr/bin/perl
# Prints the simple case pairs of the BMP outside ASCII whose both ends were
# assigned by Unicode 3.1, as "L XXXX YYYY" and "U XXXX YYYY" lines, from Perl's
# own Unicode database: an implementation independent of ICU.
use strict;
use warnings;
use Unicode::UCD qw(prop_invmap);

my @age;
my ($ranges, $ages) = prop_invmap("Age");
for my $i (0 .. $#$ranges) {
    last if $ranges->[$i] > 0xFFFF;
    my $end = $i < $#$ranges ? $ranges->[$i + 1] - 1 : 0xFFFF;
    $end = 0xFFFF if $end > 0xFFFF;
    $age[$_] = $ages->[$i] for $ranges->[$i] .. $end;
}

sub by_3_1 {
    my $a = $age[$_[0]];
    return 0 unless defined $a && $a =~ /^(\d+)\.(\d+)$/;
    return $1 < 3 || ($1 == 3 && $2 <= 1);
}

for my $p (["L", "Simple_Lowercase_Mapping"], ["U", "Simple_Uppercase_Mapping"]) {
    my ($starts, $maps, $format) = prop_invmap($p->[1]);
    die "unexpected format $format" unless $format =~ /^a/;
    for my $i (0 .. $#$starts) {
        my $s = $starts->[$i];
        last if $s > 0xFFFF;
        my $v = $maps->[$i];
        next if ref $v || $v == 0;    # 0: maps to itself
        my $end = $i < $#$starts ? $starts->[$i + 1] - 1 : 0xFFFF;
        $end = 0xFFFF if $end > 0xFFFF;
        for my $c ($s .. $end) {
            my $t = $v + ($c - $s);
            next if $c < 0x80 || $t == $c || !by_3_1($c) || !by_3_1($t);
            printf "%s %04X %04X\n", $p->[0], $c, $t;
        }
    }
}
