/* decode_floor: the least decoding (and encoding) work a batch cannot avoid,
 * timed.
 *
 * usage: decode_floor [-w width] [-v] [-e] [-l list_file] [file...]
 *
 * Every file named on the command line or listed (one path a line) in
 * list_file is handled once, in order, in this one process:
 *   JPEG  libjpeg-turbo decode to RGB rows that are thrown away, at the DCT
 *         scale 1/N the batch uses for the target width (default 780):
 *         w, h after EXIF orientation (swapped for 5-8), H = h * width / w
 *         (integer), factor = min(w / width, h / H), N = 8 if factor >= 15.2,
 *         4 if >= 7.6, 2 if >= 3.8, else 1 (at least 1.9x left to resample);
 *   PNG   zlib inflate of the IDAT payloads only, into a small buffer that is
 *         thrown away (no unfiltering, no de-interlacing, no CRC): a lower
 *         bound on a PNG decode;
 *   other files are skipped.
 * Kind is told by the leading bytes, not by the name.
 *
 * -e adds the encode the batch cannot avoid either: every line of list_file
 * is then "<picture><TAB><pixels>", where <pixels> is a binary PPM (P6) or
 * PGM (P5) of the picture's output at its final size (bench/final_pixels.py
 * makes them beforehand); after the decode, those pixels are encoded into
 * memory as the batch encodes a scaled picture's output and thrown away:
 * libjpeg-turbo, baseline, optimised Huffman tables, from a JPEG quality 100
 * without chroma subsampling, from a PNG the encoder's default quality (75)
 * with 4:2:0 chroma. The bytes it would write are added up.
 *
 * -v prints one line per file on stdout: "<seconds> <kind> <N> <out> <path>",
 * where N is 0 for PNG and skipped files and out is the decoded size (JPEG,
 * WxH) or the inflated byte count (PNG), with -e followed by ",enc=<bytes>".
 * One summary line goes to stderr:
 *   decode_floor: files=<n> jpeg=<n> png=<n> skipped=<n> failed=<n> wall_s=<s>
 * with -e also encoded=<n> encoded_bytes=<n>.
 * The exit status is 1 when a file could not be read or decoded.
 */
#include <errno.h>
#include <fcntl.h>
#include <setjmp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <jpeglib.h>
#include <zlib.h>

static double now_s(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

/* ------------------------------------------------------------ file bytes */

static unsigned char *buf;
static size_t buf_cap;

/* Reads the whole file into buf; returns its length, or -1 with errno set. */
static long read_file(const char *path)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return -1;
    }
    size_t want = (size_t)st.st_size;
    if (want + 1 > buf_cap) {
        free(buf);
        buf_cap = want + 1;
        buf = malloc(buf_cap);
        if (!buf) {
            close(fd);
            errno = ENOMEM;
            return -1;
        }
    }
    size_t got = 0;
    while (got < want) {
        ssize_t n = read(fd, buf + got, want - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    close(fd);
    return (long)got;
}

/* ------------------------------------------------------------ JPEG */

struct jpeg_fail {
    struct jpeg_error_mgr mgr;
    jmp_buf jump;
};

static void on_jpeg_error(j_common_ptr cinfo)
{
    longjmp(((struct jpeg_fail *)cinfo->err)->jump, 1);
}

static void on_jpeg_message(j_common_ptr cinfo, int level)
{
    (void)cinfo;
    (void)level;
}

static unsigned get16(const unsigned char *p, int little)
{
    return little ? (unsigned)p[0] | (unsigned)p[1] << 8 : (unsigned)p[0] << 8 | (unsigned)p[1];
}

static uint32_t get32(const unsigned char *p, int little)
{
    return little ? (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24
                  : (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

/* EXIF orientation (1-8) from the saved APP1 markers, 1 when there is none. */
static int exif_orientation(j_decompress_ptr cinfo)
{
    for (jpeg_saved_marker_ptr m = cinfo->marker_list; m; m = m->next) {
        if (m->marker != JPEG_APP0 + 1 || m->data_length < 14 || memcmp(m->data, "Exif\0\0", 6) != 0)
            continue;
        const unsigned char *t = m->data + 6;
        size_t len = m->data_length - 6;
        int little;
        if (t[0] == 'I' && t[1] == 'I')
            little = 1;
        else if (t[0] == 'M' && t[1] == 'M')
            little = 0;
        else
            continue;
        if (get16(t + 2, little) != 42)
            continue;
        uint32_t ifd = get32(t + 4, little);
        if (ifd > len - 2 || ifd + 2 > len)
            continue;
        unsigned count = get16(t + ifd, little);
        for (unsigned i = 0; i < count; i++) {
            size_t e = ifd + 2 + (size_t)i * 12;
            if (e + 12 > len)
                break;
            if (get16(t + e, little) == 0x0112 && get16(t + e + 2, little) == 3) {
                unsigned v = get16(t + e + 8, little);
                return v >= 1 && v <= 8 ? (int)v : 1;
            }
        }
    }
    return 1;
}

/* The DCT scale denominator the batch uses for a picture of w x h. */
static int dct_scale(long w, long h, long target)
{
    if (w <= 0 || h <= 0 || target <= 0)
        return 1;
    long long new_h = (long long)h * target / w;
    if (new_h <= 0)
        return 1;
    double fw = (double)w / (double)target, fh = (double)h / (double)new_h;
    double factor = fw < fh ? fw : fh;
    return factor >= 8 * 1.9 ? 8 : factor >= 4 * 1.9 ? 4 : factor >= 2 * 1.9 ? 2 : 1;
}

/* Decodes a JPEG at its batch scale; returns N, or 0 on failure. */
static char detail[64];

static int decode_jpeg(const unsigned char *data, size_t len, long target, const char *path)
{
    struct jpeg_decompress_struct cinfo;
    struct jpeg_fail fail;
    JSAMPARRAY rows = NULL;
    cinfo.err = jpeg_std_error(&fail.mgr);
    fail.mgr.error_exit = on_jpeg_error;
    fail.mgr.emit_message = on_jpeg_message;
    if (setjmp(fail.jump)) {
        char msg[JMSG_LENGTH_MAX];
        fail.mgr.format_message((j_common_ptr)&cinfo, msg);
        fprintf(stderr, "decode_floor: %s: %s\n", path, msg);
        jpeg_destroy_decompress(&cinfo);
        return 0;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data, (unsigned long)len);
    jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xffff);
    jpeg_read_header(&cinfo, TRUE);

    long w = (long)cinfo.image_width, h = (long)cinfo.image_height;
    int orientation = exif_orientation(&cinfo);
    if (orientation >= 5) {
        long t = w;
        w = h;
        h = t;
    }
    int n = dct_scale(w, h, target);
    cinfo.scale_num = 1;
    cinfo.scale_denom = (unsigned)n;

    jpeg_start_decompress(&cinfo);
    rows = (*cinfo.mem->alloc_sarray)((j_common_ptr)&cinfo, JPOOL_IMAGE,
                                      cinfo.output_width * (JDIMENSION)cinfo.output_components,
                                      (JDIMENSION)cinfo.rec_outbuf_height);
    while (cinfo.output_scanline < cinfo.output_height)
        jpeg_read_scanlines(&cinfo, rows, (JDIMENSION)cinfo.rec_outbuf_height);
    snprintf(detail, sizeof detail, "%ux%u", (unsigned)cinfo.output_width, (unsigned)cinfo.output_height);
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return n;
}

/* ------------------------------------------------------------ PNG */

static const unsigned char png_magic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

/* Inflates the IDAT payloads of a PNG; returns the inflated byte count, or -1. */
static long long inflate_png(const unsigned char *data, size_t len, const char *path)
{
    static unsigned char out[1 << 18];
    z_stream z;
    memset(&z, 0, sizeof z);
    if (inflateInit(&z) != Z_OK) {
        fprintf(stderr, "decode_floor: %s: inflateInit failed\n", path);
        return -1;
    }
    long long total = 0;
    int ended = 0, bad = 0;
    size_t pos = 8;
    while (!ended && !bad && pos + 12 <= len) {
        uint32_t n = get32(data + pos, 0);
        const unsigned char *type = data + pos + 4;
        if ((size_t)n > len - pos - 12) {
            bad = 1;
            break;
        }
        if (memcmp(type, "IDAT", 4) == 0) {
            z.next_in = (unsigned char *)data + pos + 8;
            z.avail_in = n;
            do {
                z.next_out = out;
                z.avail_out = sizeof out;
                int r = inflate(&z, Z_NO_FLUSH);
                total += (long long)(sizeof out - z.avail_out);
                if (r == Z_STREAM_END) {
                    ended = 1;
                    break;
                }
                if (r != Z_OK && r != Z_BUF_ERROR) {
                    bad = 1;
                    break;
                }
            } while (z.avail_out == 0);  /* a full buffer may leave output pending */
        } else if (memcmp(type, "IEND", 4) == 0) {
            break;
        }
        pos += 12 + (size_t)n;
    }
    inflateEnd(&z);
    if (bad || !ended) {
        fprintf(stderr, "decode_floor: %s: %s\n", path, bad ? "bad PNG data" : "PNG data ends early");
        return -1;
    }
    return total;
}

/* ------------------------------------------------------------ encode */

static unsigned char *pixels;
static size_t pixels_cap;

/* Reads a binary PPM or PGM with maxval 255 into pixels; returns the number
 * of components (3 or 1), or 0 with a message. */
static int read_pixels(const char *path, int *w, int *h)
{
    FILE *f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "decode_floor: cannot open %s: %s\n", path, strerror(errno));
        return 0;
    }
    char magic[3] = {0};
    int maxval = 0, comps = 0;
    if (fscanf(f, "%2s %d %d %d", magic, w, h, &maxval) == 4 && fgetc(f) != EOF && maxval == 255 && *w > 0
        && *h > 0)
        comps = strcmp(magic, "P6") == 0 ? 3 : strcmp(magic, "P5") == 0 ? 1 : 0;
    size_t want = (size_t)*w * (size_t)*h * (size_t)comps;
    if (comps && want > pixels_cap) {
        free(pixels);
        pixels_cap = want;
        pixels = malloc(pixels_cap);
        if (!pixels)
            comps = 0;
    }
    if (!comps || fread(pixels, 1, want, f) != want) {
        fprintf(stderr, "decode_floor: %s: not an 8-bit binary PPM or PGM\n", path);
        comps = 0;
    }
    fclose(f);
    return comps;
}

/* Encodes w x h pixels of comps components at the given quality, without
 * chroma subsampling from 90 on (as libvips decides); returns the byte
 * count, or -1 on failure. */
static long compress_pixels(int w, int h, int comps, int quality, const char *path)
{
    struct jpeg_compress_struct cinfo;
    struct jpeg_fail fail;
    unsigned char *out = NULL;
    unsigned long out_len = 0;
    cinfo.err = jpeg_std_error(&fail.mgr);
    fail.mgr.error_exit = on_jpeg_error;
    fail.mgr.emit_message = on_jpeg_message;
    if (setjmp(fail.jump)) {
        char msg[JMSG_LENGTH_MAX];
        fail.mgr.format_message((j_common_ptr)&cinfo, msg);
        fprintf(stderr, "decode_floor: encoding %s: %s\n", path, msg);
        jpeg_destroy_compress(&cinfo);
        free(out);
        return -1;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &out, &out_len);
    cinfo.image_width = (JDIMENSION)w;
    cinfo.image_height = (JDIMENSION)h;
    cinfo.input_components = comps;
    cinfo.in_color_space = comps == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    cinfo.optimize_coding = TRUE;
    if (quality >= 90) {
        for (int i = 0; i < cinfo.num_components; i++) {
            cinfo.comp_info[i].h_samp_factor = 1;
            cinfo.comp_info[i].v_samp_factor = 1;
        }
    }
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = pixels + (size_t)cinfo.next_scanline * (size_t)w * (size_t)comps;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    free(out);
    return (long)out_len;
}

/* Encodes the pixels of a PPM/PGM file; returns the byte count, or -1. */
static long encode_pixels(const char *path, int quality)
{
    int w = 0, h = 0;
    int comps = read_pixels(path, &w, &h);
    return comps ? compress_pixels(w, h, comps, quality, path) : -1;
}

/* ------------------------------------------------------------ driver */

static long target = 780;
static int verbose, encode;
static int n_files, n_jpeg, n_png, n_skipped, n_failed, n_encoded;
static long long encoded_bytes;

static void handle(char *line)
{
    const char *path = line, *pixels_path = NULL;
    if (encode) {
        char *tab = strchr(line, '\t');
        if (!tab) {
            fprintf(stderr, "decode_floor: -e needs <picture><TAB><pixels> lines: %s\n", line);
            n_files++;
            n_failed++;
            return;
        }
        *tab = '\0';
        pixels_path = tab + 1;
    }
    double t0 = now_s();
    long len = read_file(path);
    n_files++;
    if (len < 0) {
        fprintf(stderr, "decode_floor: cannot read %s: %s\n", path, strerror(errno));
        n_failed++;
        return;
    }
    const char *kind = "skip";
    strcpy(detail, "-");
    int n = 0;
    if (len >= 3 && buf[0] == 0xff && buf[1] == 0xd8 && buf[2] == 0xff) {
        kind = "jpeg";
        n = decode_jpeg(buf, (size_t)len, target, path);
        if (n == 0)
            n_failed++;
        else
            n_jpeg++;
    } else if (len >= 8 && memcmp(buf, png_magic, 8) == 0) {
        kind = "png";
        long long out = inflate_png(buf, (size_t)len, path);
        if (out < 0) {
            n_failed++;
        } else {
            n_png++;
            snprintf(detail, sizeof detail, "%lld", out);
        }
    } else {
        n_skipped++;
    }
    if (pixels_path && strcmp(kind, "skip") != 0) {
        long bytes = encode_pixels(pixels_path, strcmp(kind, "png") == 0 ? 75 : 100);
        if (bytes < 0) {
            n_failed++;
        } else {
            n_encoded++;
            encoded_bytes += bytes;
            size_t used = strlen(detail);
            snprintf(detail + used, sizeof detail - used, ",enc=%ld", bytes);
        }
    }
    if (verbose)
        printf("%.6f %s %d %s %s\n", now_s() - t0, kind, n, detail, path);
}

int main(int argc, char **argv)
{
    const char *list = NULL;
    int opt;
    while ((opt = getopt(argc, argv, "w:vel:")) != -1) {
        switch (opt) {
        case 'w':
            target = strtol(optarg, NULL, 10);
            if (target <= 0) {
                fprintf(stderr, "decode_floor: bad width '%s'\n", optarg);
                return 2;
            }
            break;
        case 'v':
            verbose = 1;
            break;
        case 'e':
            encode = 1;
            break;
        case 'l':
            list = optarg;
            break;
        default:
            fprintf(stderr, "usage: decode_floor [-w width] [-v] [-e] [-l list_file] [file...]\n");
            return 2;
        }
    }

    double t0 = now_s();
    if (list) {
        FILE *f = fopen(list, "r");
        if (!f) {
            fprintf(stderr, "decode_floor: cannot open %s: %s\n", list, strerror(errno));
            return 2;
        }
        char *line = NULL;
        size_t cap = 0;
        ssize_t n;
        while ((n = getline(&line, &cap, f)) > 0) {
            if (line[n - 1] == '\n')
                line[--n] = '\0';
            if (n > 0)
                handle(line);
        }
        free(line);
        fclose(f);
    }
    for (int i = optind; i < argc; i++)
        handle(argv[i]);
    double wall = now_s() - t0;

    fflush(stdout);
    fprintf(stderr, "decode_floor: files=%d jpeg=%d png=%d skipped=%d failed=%d wall_s=%.3f",
            n_files, n_jpeg, n_png, n_skipped, n_failed, wall);
    if (encode)
        fprintf(stderr, " encoded=%d encoded_bytes=%lld", n_encoded, encoded_bytes);
    fprintf(stderr, "\n");
    return n_failed ? 1 : 0;
}
