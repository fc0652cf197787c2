/* The floor for the tool's shape, with nothing else: one read of the whole input into a fresh
 * buffer, one memcpy into a second fresh buffer, one write of the whole output.
 *
 *   bare_copy MODE IN OUT     MODE: malloc | hugepage | populate | helpers
 *
 * hugepage: both buffers mapped 2 MiB aligned with MADV_HUGEPAGE; populate: MAP_POPULATE;
 * helpers: as hugepage, with what the tool does beside it: a helper thread for each buffer
 * faulting it in from its end, 2 MiB at a time, and the read in two halves on two threads.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static void* block(const char* mode, size_t size) {
  if (strcmp(mode, "malloc") == 0) return malloc(size);
  const size_t huge = 2u << 20;
  const size_t length = (size + huge - 1) / huge * huge + huge;
  int flags = MAP_PRIVATE | MAP_ANONYMOUS;
  if (strcmp(mode, "populate") == 0) flags |= MAP_POPULATE;
  uint8_t* p = mmap(NULL, length, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (p == MAP_FAILED) return NULL;
  uint8_t* aligned = (uint8_t*)(((uintptr_t)p + huge - 1) & ~(uintptr_t)(huge - 1));
  if (strcmp(mode, "populate") != 0) madvise(aligned, length - huge, MADV_HUGEPAGE);
  return aligned;
}

struct job {
  int fd;
  uint8_t* p;
  size_t from, n;
};

static void* faultIn(void* arg) {
  const struct job* j = arg;
  const size_t huge = 2u << 20;
  for (size_t end = (j->n + huge - 1) / huge * huge; end > 0; end -= huge)
    madvise(j->p + end - huge, huge, MADV_POPULATE_WRITE);
  return NULL;
}

static void* readPart(void* arg) {
  struct job* j = arg;
  size_t done = 0;
  while (done < j->n) {
    ssize_t k = pread(j->fd, j->p + j->from + done, j->n - done, (off_t)(j->from + done));
    if (k <= 0) break;
    done += (size_t)k;
  }
  j->n -= done; /* what is left: 0 when the part was read whole */
  return NULL;
}

static int all(ssize_t (*op)(int, void*, size_t), int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t k = op(fd, p, n);
    if (k <= 0) return -1;
    p += k;
    n -= (size_t)k;
  }
  return 0;
}

static ssize_t writeOp(int fd, void* p, size_t n) { return write(fd, p, n); }

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  int in = open(argv[2], O_RDONLY);
  struct stat st;
  if (in < 0 || fstat(in, &st) != 0) return 1;
  size_t size = (size_t)st.st_size;
  uint8_t* a = block(argv[1], size);
  uint8_t* b = block(argv[1], size);
  if (!a || !b) return 1;
  if (strcmp(argv[1], "helpers") == 0) {
    struct job fa = {in, a, 0, size}, fb = {in, b, 0, size};
    size_t split = (size / 2) & ~(size_t)((2u << 20) - 1);
    struct job near = {in, a, 0, split}, far = {in, a, split, size - split};
    pthread_t ta, tb, tr;
    pthread_create(&ta, NULL, faultIn, &fa);
    pthread_create(&tb, NULL, faultIn, &fb);
    pthread_create(&tr, NULL, readPart, &far);
    readPart(&near);
    pthread_join(tr, NULL);
    if (near.n != 0 || far.n != 0) return 1;
    memcpy(b, a, size);
    pthread_join(ta, NULL);
    pthread_join(tb, NULL);
  } else {
    if (all(read, in, a, size) != 0) return 1;
    memcpy(b, a, size);
  }
  int out = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0 || all(writeOp, out, b, size) != 0) return 1;
  close(out);
  close(in);
  return 0;
}
