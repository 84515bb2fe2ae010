#!/usr/bin/perl
# The second opinion on reading SRS addresses back: Mail::SRS's reverse.
#   srs_check.pl SECRET NOW MAXAGE FILE
#     reads one address a line from FILE and prints, a line each, what
#     Mail::SRS::Guarded's reverse makes of it: "ok ADDRESS" or "refused".
#     NOW is the Unix time (seconds) whose day the stamps are counted from.
#
# Mail::SRS keeps the parsing (the SRS0 and SRS1 forms, their items, where
# an SRS1 address goes back to) and asks its subclass for the hash and the
# stamp. The subclass gives them as this server writes them: the hash is
# the lower-case hex SHA-1 of secret + stamp + domain + local@forwarder +
# secret (compared without letter case), the stamp the decimal day number
# modulo 1024, valid for MAXAGE days. Mail::SRS checks no stamp in an SRS1
# address; this server's SRS1 hash covers the stamp the address carries,
# and an old one is refused as in SRS0, so the subclass checks it too.
use strict;
use warnings;

package ServerSrs;
use parent -norequire, 'Mail::SRS::Guarded';
use Mail::SRS::Guarded;
use Digest::SHA qw(sha1_hex);

# Mail::SRS's reverse drops the forwarding domain before the hash is
# checked; this server's hash covers it, so it is kept aside here.
sub reverse {
    my ($self, $address) = @_;
    ($self->{Forwarder}) = $address =~ /\@([^\@]*)$/;
    return $self->SUPER::reverse($address);
}

sub hash_verify {
    my ($self, $hash, @data) = @_;
    my ($secret) = $self->get_secret;
    my ($stamp, $domain, $local);
    if (@data == 3) {
        # SRS0: stamp, the first sender's domain, its local part.
        ($stamp, $domain, $local) = @data;
    } else {
        # SRS1: the first forwarder, then "=HASH=STAMP=DOMAIN=LOCAL".
        my ($first, $rest) = @data;
        my (undef, undef, $s, undef, $l) = split(/=/, $rest // '', 5);
        return undef unless defined $l && $self->timestamp_check($s);
        ($stamp, $domain, $local) = ($s, $first, $l);
    }
    return undef unless defined $hash && defined $local && defined $self->{Forwarder};
    my $want = sha1_hex($secret . $stamp . $domain . $local . '@' . $self->{Forwarder} . $secret);
    return lc($hash) eq $want ? 1 : undef;
}

sub timestamp_check {
    my ($self, $stamp) = @_;
    return undef unless defined $stamp && $stamp =~ /^(?:0|[1-9][0-9]{0,3})$/ && $stamp < 1024;
    my $today = int($self->{Now} / 86400) % 1024;
    return (($today - $stamp) % 1024) <= $self->{MaxAge} ? 1 : undef;
}

package main;

my ($secret, $now, $max_age, $file) = @ARGV;
die "usage: srs_check.pl SECRET NOW MAXAGE FILE\n" unless defined $file;
my $srs = ServerSrs->new(Secret => $secret, MaxAge => $max_age);
$srs->{Now} = $now;
open(my $in, '<', $file) or die "cannot read $file: $!";
while (my $address = <$in>) {
    chomp $address;
    my $back = eval { $srs->reverse($address) };
    print defined $back ? "ok $back\n" : "refused\n";
}
close $in;
