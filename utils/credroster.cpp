#include "credroster.h"

#include "allockey.h"
#include "credgated_config.h"
#include "ctlescape.h"
#include "db_berkeley.h"
#include "goodopt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char *progname = "credroster2";

void usage(bool unrecognized) {
    goodopt_print_notice(stderr);
    fprintf(stderr, "%s: usage: %s [-v] [[-f] credvault]\n", progname, progname);
    fputs("\t-f credvault\tuse given file as credvault\n\t-v\tprint version numbers and exit\n",
          stderr);
    if (unrecognized) fputs("Unrecognized command line option\n", stderr);
}

// Says, in credscribe2's words, why the file at path cannot be listed, and
// gives the exit status; 0 when it is a sound database to walk.
int refuse_unusable(const char *path) {
    char why[256];
    const std::string shown = ctlescape(path);
    switch (_credvault_check_file(path, why, sizeof why)) {
        case CREDVAULT_FILE_OK:
        case CREDVAULT_FILE_DAMAGED:  // the verification says it, with the log line
            return 0;
        case CREDVAULT_FILE_EMPTY:
            fprintf(stderr, "%s: %s is empty, not a user database\n", progname, shown.c_str());
            return 1;
        case CREDVAULT_FILE_BUSY:
            fprintf(stderr, "%s: %s is busy: %s for %d s; nothing listed\n", progname,
                    shown.c_str(), why, CREDVAULT_LOCK_WAIT_MS / 1000);
            return 1;
        default:
            break;
    }
    struct stat st;
    if (stat(path, &st) != 0 || access(path, R_OK) != 0) {
        fprintf(stderr, "%s: cannot read %s: %s\n", progname, shown.c_str(), strerror(errno));
        fputs("listusers failed\n", stderr);
    } else if (S_ISDIR(st.st_mode)) {
        fprintf(stderr, "%s: %s is a directory, not a user database\n", progname, shown.c_str());
    } else {
        fprintf(stderr, "%s: %s is not a user database (a Berkeley DB hash file): %s\n", progname,
                shown.c_str(), why);
    }
    return 1;
}

}  // namespace

int credroster_main(int argc, char **argv) {
    progname = goodopt_progname(argc, argv, "credroster2");
    credvault_path = CREDVAULT_PATH;

    if (argc == 2 && argv[1][0] != '-') {
        credvault_path = argv[1];
    } else {
        bool unrecognized = false, bad = false;
        int c;
        opterr = 0;
        while ((c = getopt(argc, argv, "vf:h?")) != -1) {
            switch (c) {
                case 'f':
                    credvault_path = optarg;
                    break;
                case 'v':
                    goodopt_print_version(stderr);
                    return 0;
                case 'h':
                    bad = true;
                    unrecognized = false;
                    break;
                default:
                    bad = true;
                    unrecognized = true;
                    break;
            }
        }
        if (bad || optind < argc) {
            usage(bad && unrecognized);
            return 1;
        }
    }

    if (sasl_server_init(goodsasl_cb, "credroster") != MECHKIT_OK) {
        fputs("Couldn't initialize server API\n", stderr);
        return 1;
    }
    mechkit_conn *conn = nullptr;
    int r = sasl_server_new("credvault", "localhost", nullptr, nullptr, nullptr, nullptr, 0, &conn);
    if (r != MECHKIT_OK || !conn) {
        fprintf(stderr, "%s: could not make a connection context: %s\n", progname,
                sasl_errstring(r, nullptr, nullptr));
        sasl_done();
        return 1;
    }
    if (_sasl_check_db(sasl_global_utils, conn) != MECHKIT_OK) {
        fputs("check_db unsuccessful\n", stderr);
        sasl_dispose(&conn);
        sasl_done();
        return 1;
    }
    if (int status = refuse_unusable(credvault_path); status != 0) {
        sasl_dispose(&conn);
        sasl_done();
        return status;
    }
    // A damaged file could make the walk read outside its pages or stop
    // half-way: refuse it whole instead.
    if (_credvault_verify(sasl_global_utils, conn) != MECHKIT_OK) {
        fprintf(stderr, "%s: the file is damaged; nothing listed\n", progname);
        sasl_dispose(&conn);
        sasl_done();
        return 1;
    }
    int status = 0;
    if (_credvault_listusers(sasl_global_utils, conn, nullptr, nullptr) != MECHKIT_OK) {
        fputs("listusers failed\n", stderr);
        status = 1;
    }
    if (fflush(stdout) != 0) status = 1;
    sasl_dispose(&conn);
    sasl_done();
    return status;
}
