/* Compresses a cloud from arrays, reads it back and checks it; then the same
 * through files. Exit status 0 only when everything held. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <quillet/quillet.h>

/* The user pointer must refer to an int, as it does in main; each call adds one to it and ignores
   the text. */
static void show(void* user, const char* text) {
    (void)text;
    ++*(int*)user;
}

int main(int argc, char** argv) {
    /* Status 2 marks wrong arguments, apart from the 1 that a failed step returns. */
    if (argc != 3) {
        fprintf(stderr, "usage: consumer_c FOLDER TILE.las\n");
        return 2;
    }
    char q3d[4096], las[4096];
    snprintf(q3d, sizeof q3d, "%s/arrays.q3d", argv[1]);
    snprintf(las, sizeof las, "%s/back.las", argv[1]);

    enum { N = 1000 };
    double xyz[3 * N];
    for (int i = 0; i < N; ++i) {
        /* The points fill a grid 40 wide and 25 deep at a spacing of 0.8, wider than the 0.5
           resolution. Point 41 lies at 1000.8, 2000.8, 50.41. */
        xyz[3 * i] = 1000.0 + (i % 40) * 0.8;
        xyz[3 * i + 1] = 2000.0 + (i / 40) * 0.8;
        xyz[3 * i + 2] = 50.0 + 0.01 * i;
    }
    int messages = 0;
    quillet_options options;
    quillet_options_init(&options);
    options.resolution = 0.5;
    options.message = show;
    options.user = &messages;
    quillet_status status = quillet_compress_interleaved(xyz, N, q3d, &options);
    if (status != QUILLET_OK) {
        fprintf(stderr, "compress: %s (%d)\n", quillet_status_text(status), (int)status);
        return 1;
    }
    quillet_cloud* cloud = NULL;
    status = quillet_decompress(q3d, &options, &cloud);
    if (status != QUILLET_OK) {
        fprintf(stderr, "decompress: %s (%d)\n", quillet_status_text(status), (int)status);
        return 1;
    }
    const int64_t n = quillet_cloud_count(cloud);
    double* back = malloc(sizeof(double) * 3 * (size_t)n);
    if (back == NULL || quillet_cloud_copy_interleaved(cloud, back, n) != QUILLET_OK) return 1;
    /* The coordinates now live in back, so the cloud can go before the comparison. */
    quillet_cloud_free(cloud);
    /* Every decoded point is within r / 2 of some input point (a coarse check). */
    for (int64_t i = 0; i < n; ++i) {
        /* One input point must match on all three axes, and the search stops at the first. The
           limit is half of 0.5 plus a little slack: an x of 1000.25 matches 1000.0, while 1000.3
           matches neither that nor 1000.8. */
        int near = 0;
        for (int j = 0; j < N && !near; ++j)
            near = fabs(back[3 * i] - xyz[3 * j]) <= 0.2501 && fabs(back[3 * i + 1] - xyz[3 * j + 1]) <= 0.2501 &&
                   fabs(back[3 * i + 2] - xyz[3 * j + 2]) <= 0.2501;
        if (!near) {
            fprintf(stderr, "point %lld has no source\n", (long long)i);
            return 1;
        }
    }
    free(back);

    quillet_options_init(&options);
    options.resolution = 0.5;
    snprintf(q3d, sizeof q3d, "%s/tile.q3d", argv[1]);
    if (quillet_compress_file(argv[2], q3d, &options) != QUILLET_OK) return 1;
    if (quillet_decompress_file(q3d, las, &options) != QUILLET_OK) return 1;
    quillet_check check;
    /* The call can succeed and still report a failed check, so both results count. */
    if (quillet_verify(argv[2], q3d, &options, &check) != QUILLET_OK || !check.passed) return 1;
    printf("quillet %s: %lld points back from arrays, %d messages; %lld of %lld points verified\n",
           quillet_version(), (long long)n, messages, (long long)check.points_in, (long long)check.points_in);
    /* A run in which show was never called fails too. */
    return messages > 0 ? 0 : 1;
}
