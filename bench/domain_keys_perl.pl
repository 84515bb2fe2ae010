#!/usr/bin/perl
# The anchor of domain_keys_bench: Mail::DKIM in one process that stays up
# between timed passes. Arguments: PORT KEYFILE SELECTOR DOMAIN DIR. Each
# line on standard input, "sign" or "verify", runs one pass over the *.msg
# files of DIR (verify: the *.signed files) and answers "SECONDS OK" (OK:
# signatures made, or signatures that passed).
use strict;
use warnings;
use Time::HiRes qw(time);
use Mail::DKIM::Verifier;
use Mail::DKIM::Signer;
use Mail::DKIM::DkSignature;
use Net::DNS::Resolver;

my ($port, $keyfile, $selector, $domain, $dir) = @ARGV;
Mail::DKIM::DNS::resolver(Net::DNS::Resolver->new(
    nameservers => ['127.0.0.1'], port => $port, recurse => 1, udp_timeout => 5, retry => 1));
$| = 1;

sub slurp {
    my ($file) = @_;
    open(my $fh, '<:raw', $file) or die "cannot read $file: $!";
    local $/;
    my $text = <$fh>;
    close $fh;
    return $text;
}

while (my $cmd = <STDIN>) {
    chomp $cmd;
    my $start = time;
    my $ok = 0;
    if ($cmd eq 'sign') {
        for my $file (sort glob("$dir/*.msg")) {
            my $dkim = Mail::DKIM::Signer->new(
                KeyFile => $keyfile,
                Policy  => sub {
                    $_[0]->add_signature(Mail::DKIM::DkSignature->new(
                        Algorithm => 'rsa-sha1', Method => 'nofws', Domain => $domain, Selector => $selector,
                        Query => 'dns'));
                    return;
                });
            my $text = slurp($file);
            $dkim->PRINT($text);
            $dkim->CLOSE;
            unlink "$file.theirs";
            open(my $out, '>:raw', "$file.theirs") or die;
            print $out $dkim->signature->as_string, "\r\n", $text;
            close $out;
            $ok++;
        }
    } elsif ($cmd eq 'verify') {
        for my $file (sort glob("$dir/*.signed")) {
            my $dkim = Mail::DKIM::Verifier->new();
            $dkim->PRINT(slurp($file));
            $dkim->CLOSE;
            $ok++ if $dkim->result eq 'pass';
        }
    }
    printf "%.6f %d\n", time - $start, $ok;
}
