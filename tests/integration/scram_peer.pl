#!/usr/bin/perl
# An independent SCRAM peer for the interoperability tests, one message a
# line on standard input and output.
#   scram_peer.pl client DIGEST USER PASSWORD
#     prints client-first, reads server-first, prints client-final, reads
#     server-final, prints "OK" or "FAIL reason"
#   scram_peer.pl server DIGEST USER PASSWORD
#     keeps USER's secret for PASSWORD; reads client-first, prints
#     server-first, reads client-final, prints server-final or "FAIL reason"
use strict;
use warnings;
use Authen::SCRAM::Client;
use Authen::SCRAM::Server;
use Digest::SHA qw(hmac_sha1 hmac_sha256 sha1 sha256);
use PBKDF2::Tiny qw(derive);
use Authen::SASL::SASLprep qw(saslprep);
use Encode qw(decode_utf8 encode_utf8);

# Names, passwords and messages are UTF-8 on the command line and the pipes.
binmode STDIN,  ':encoding(UTF-8)';
binmode STDOUT, ':encoding(UTF-8)';
$| = 1;
my ( $role, $digest, $user, $password ) = map { decode_utf8($_) } @ARGV;

sub line {
    my $l = <STDIN>;
    die "end of input\n" unless defined $l;
    chomp $l;
    return $l;
}

if ( $role eq 'client' ) {
    my $c = Authen::SCRAM::Client->new(
        username => $user,
        password => $password,
        digest   => $digest
    );
    print $c->first_msg(), "\n";
    my $final = eval { $c->final_msg( line() ) };
    if ( !defined $final ) { print "FAIL $@"; exit 0 }
    print $final, "\n";
    my $ok = eval { $c->validate( line() ) };
    print $ok ? "OK\n" : "FAIL $@";
}
else {
    my $salt  = "independent salt";
    my $iters = 4096;
    my ( $hmac, $hash ) = $digest eq 'SHA-1' ? ( \&hmac_sha1, \&sha1 ) : ( \&hmac_sha256, \&sha256 );
    my $salted     = derive( $digest, encode_utf8( saslprep( $password, 1 ) ), $salt, $iters );
    my $client_key = $hmac->( "Client Key", $salted );
    my @secret = ( $salt, $hash->($client_key), $hmac->( "Server Key", $salted ), $iters );
    my $s = Authen::SCRAM::Server->new(
        digest        => $digest,
        credential_cb => sub { return $_[0] eq $user ? @secret : () },
    );
    my $first = eval { $s->first_msg( line() ) };
    if ( !defined $first ) { print "FAIL $@"; exit 0 }
    print $first, "\n";
    my $final = eval { $s->final_msg( line() ) };
    print defined $final ? "$final\n" : "FAIL $@";
}
