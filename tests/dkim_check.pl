#!/usr/bin/perl
# The second opinion on DomainKeys signatures: Mail::DKIM, asking the test's
# own DNS server on loopback for key records.
#   dkim_check.pl verify PORT FILE
#     prints the result of every DomainKey-Signature of the message FILE,
#     one a line ("pass", "fail (...)", "invalid (...)", ...), or "none".
#   dkim_check.pl sign KEYFILE SELECTOR DOMAIN METHOD HEADERS FILE
#     prints the message FILE with a DomainKey-Signature made with the PEM
#     key KEYFILE; METHOD is "nofws" or "simple"; HEADERS "-" for none, else
#     the "h=" list (names separated by ":").
#   dkim_check.pl serve PORT KEYFILE SELECTOR DOMAIN DIR
#     the anchor of bench/domain_keys_bench: stays up; each line "sign" or
#     "verify" on standard input runs one pass over DIR (sign: every *.msg
#     into *.msg.theirs, "nofws"; verify: every *.signed) and answers
#     "SECONDS OK" (signatures made, or signatures that passed).
# Message files are read as stored (CR LF line ends).
use strict;
use warnings;
use Mail::DKIM::Verifier;
use Mail::DKIM::Signer;
use Mail::DKIM::DkSignature;
use Net::DNS::Resolver;
use Time::HiRes qw(time);

sub slurp {
    my ($file) = @_;
    open(my $fh, '<:raw', $file) or die "cannot read $file: $!";
    local $/;
    my $text = <$fh>;
    close $fh;
    $text =~ s/\r?\n/\r\n/g;
    return $text;
}

sub use_port {
    my ($port) = @_;
    Mail::DKIM::DNS::resolver(Net::DNS::Resolver->new(
        nameservers => ['127.0.0.1'], port => $port, recurse => 1, udp_timeout => 5, tcp_timeout => 5,
        retry => 1));
}

sub signer {
    my ($keyfile, $selector, $domain, $method, $headers) = @_;
    return Mail::DKIM::Signer->new(
        KeyFile => $keyfile,
        Policy  => sub {
            my %args = (Algorithm => 'rsa-sha1', Method => $method, Domain => $domain,
                        Selector => $selector, Query => 'dns');
            $args{Headers} = $headers if $headers ne '-';
            $_[0]->add_signature(Mail::DKIM::DkSignature->new(%args));
            return;
        });
}

my $mode = shift @ARGV // '';
if ($mode eq 'verify') {
    my ($port, $file) = @ARGV;
    use_port($port);
    my $dkim = Mail::DKIM::Verifier->new();
    $dkim->PRINT(slurp($file));
    $dkim->CLOSE;
    my @sigs = $dkim->signatures;
    print "none\n" unless @sigs;
    for my $sig (@sigs) {
        my $detail = $sig->result_detail // $sig->result;
        print "$detail\n";
    }
} elsif ($mode eq 'sign') {
    my ($keyfile, $selector, $domain, $method, $headers, $file) = @ARGV;
    my $dkim = signer($keyfile, $selector, $domain, $method, $headers);
    my $text = slurp($file);
    $dkim->PRINT($text);
    $dkim->CLOSE;
    my $sig = $dkim->signature->as_string;
    $sig =~ s/\r?\n/\r\n/g;
    print $sig, "\r\n", $text;
} elsif ($mode eq 'serve') {
    my ($port, $keyfile, $selector, $domain, $dir) = @ARGV;
    use_port($port);
    $| = 1;
    while (my $cmd = <STDIN>) {
        chomp $cmd;
        my $start = time;
        my $ok = 0;
        if ($cmd eq 'sign') {
            for my $file (sort glob("$dir/*.msg")) {
                my $dkim = signer($keyfile, $selector, $domain, 'nofws', '-');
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
} else {
    die "usage: dkim_check.pl verify PORT FILE | sign KEYFILE SELECTOR DOMAIN METHOD HEADERS FILE"
      . " | serve PORT KEYFILE SELECTOR DOMAIN DIR\n";
}
