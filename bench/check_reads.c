/* The reads of a check and nothing else: the folders walked as bench/floor.c walks them, then
 * each song opened, measured through its descriptor, its first 64 KiB read and, for a song
 * whose media data comes before the movie atom, the rest of the file after the media data
 * (up to 1 MiB), closed; by THREADS threads that share the songs (0: the walking thread reads
 * each song as it finds it). No conversion, no report: what is left of a check's time once its
 * work in memory is taken away. bench/round_trips.sh times it beside the floor.
 *
 *   cc -O2 -pthread -o check_reads bench/check_reads.c && ./check_reads THREADS DIR
 */
#define _DEFAULT_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kFirstRead = 65536, kMostRest = 1 << 20, kMostSongs = 65536 };

static char *paths[kMostSongs];
static int songs;
static atomic_int next;
static int threads;

static uint32_t be32(const unsigned char *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static void readSong(const char *path, unsigned char *first, unsigned char *rest) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat status;
  if (fstat(fd, &status) == 0) {
    const ssize_t n = pread(fd, first, kFirstRead, 0);
    /* The top-level headers in what was read, up to the media data. */
    for (uint64_t at = 0; n > 0 && at + 8 <= (uint64_t)n;) {
      const uint32_t size = be32(first + at);
      if (size < 8) break;
      if (memcmp(first + at + 4, "mdat", 4) == 0) {
        const uint64_t end = at + size;
        if (end < (uint64_t)status.st_size) {
          uint64_t length = (uint64_t)status.st_size - end;
          if (length > kMostRest) length = kMostRest;
          if (pread(fd, rest, length, (off_t)end) < 0) perror(path);
        }
        break;
      }
      at += size;
    }
  }
  close(fd);
}

static void walk(const char *folder, unsigned char *first, unsigned char *rest) {
  DIR *dir = opendir(folder);
  if (dir == NULL) return;
  struct dirent *entry;
  char path[4096];
  while ((entry = readdir(dir)) != NULL) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    snprintf(path, sizeof path, "%s/%s", folder, entry->d_name);
    const size_t n = strlen(entry->d_name);
    if (entry->d_type == DT_DIR) {
      walk(path, first, rest);
    } else if (entry->d_type == DT_REG && n > 4 && strcmp(entry->d_name + n - 4, ".m4a") == 0) {
      if (threads == 0) {
        readSong(path, first, rest);
      } else if (songs < kMostSongs) {
        paths[songs++] = strdup(path);
      }
    }
  }
  closedir(dir);
}

static void *reader(void *unused) {
  (void)unused;
  unsigned char *first = malloc(kFirstRead);
  unsigned char *rest = malloc(kMostRest);
  for (int i; first != NULL && rest != NULL && (i = atomic_fetch_add(&next, 1)) < songs;) {
    readSong(paths[i], first, rest);
  }
  free(first);
  free(rest);
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: check_reads THREADS DIR\n");
    return 2;
  }
  threads = atoi(argv[1]);
  if (threads < 0 || threads > 64) threads = 0;
  static unsigned char first[kFirstRead];
  static unsigned char rest[kMostRest];
  walk(argv[2], first, rest);
  pthread_t started[64];
  for (int i = 0; i < threads; ++i) pthread_create(&started[i], NULL, reader, NULL);
  for (int i = 0; i < threads; ++i) pthread_join(started[i], NULL);
  return 0;
}
