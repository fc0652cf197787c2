/* The floor of a check over a library: one thread walks the folders and, for each song, opens
 * it, reads its first 64 KiB once and closes it. No status, no second read, no threads: the
 * least that any reader of a song's front can ask of the file system. bench/round_trips.sh
 * counts and times it beside varnok --check.
 *
 *   cc -O2 -o floor bench/floor.c && ./floor DIR...
 */
#define _DEFAULT_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static unsigned char buffer[65536];
static unsigned long songs, bytes;

static int isSong(const char *name) {
  const size_t n = strlen(name);
  return n > 4 && strcmp(name + n - 4, ".m4a") == 0;
}

static void walk(const char *folder) {
  DIR *dir = opendir(folder);
  if (dir == NULL) return;
  struct dirent *entry;
  char path[4096];
  while ((entry = readdir(dir)) != NULL) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    snprintf(path, sizeof path, "%s/%s", folder, entry->d_name);
    if (entry->d_type == DT_DIR) {
      walk(path);
    } else if (entry->d_type == DT_REG && isSong(entry->d_name)) {
      const int fd = open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) bytes += (unsigned long)n;
      ++songs;
      close(fd);
    }
  }
  closedir(dir);
}

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) walk(argv[i]);
  printf("%lu songs, %lu bytes\n", songs, bytes);
  return 0;
}
