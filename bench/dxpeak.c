/*
 * dxpeak: runs a command and prints its wall time, CPU time and peak memory.
 *
 *   dxpeak [-n RUNS] [-i IN] [-o OUT] -- COMMAND [ARG...]
 *
 * The command's standard input comes from IN (default: as inherited) and its
 * standard output goes to OUT (default /dev/null), truncated before every
 * run.  With several runs the fastest wall time is reported, with the CPU
 * times of that run, and the largest peak resident size of all runs.  One
 * line goes to standard output:
 *
 *   wall=0.412 user=0.380 sys=0.031 rss_kb=3456 status=0
 *
 * Times are seconds; status is the command's exit status (128 + signal when
 * it was killed).  dxpeak exits 0 when every run exited 0, else 1.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int usage(void) {
  fprintf(stderr, "usage: dxpeak [-n RUNS] [-i IN] [-o OUT] -- COMMAND [ARG...]\n");
  return 2;
}

static double seconds(struct timeval tv) { return (double)tv.tv_sec + (double)tv.tv_usec / 1e6; }

int main(int argc, char **argv) {
  const char *in = NULL, *out = "/dev/null";
  int runs = 1, opt;
  while ((opt = getopt(argc, argv, "+n:i:o:")) != -1) {
    switch (opt) {
      case 'n': runs = atoi(optarg); break;
      case 'i': in = optarg; break;
      case 'o': out = optarg; break;
      default: return usage();
    }
  }
  if (optind >= argc || runs < 1) return usage();
  char **cmd = argv + optind;

  double bestWall = -1, bestUser = 0, bestSys = 0;
  long peak = 0;
  int worst = 0;
  for (int r = 0; r < runs; r++) {
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t pid = fork();
    if (pid < 0) {
      fprintf(stderr, "dxpeak: fork: %s\n", strerror(errno));
      return 1;
    }
    if (pid == 0) {
      if (in != NULL) {
        int fd = open(in, O_RDONLY);
        if (fd < 0 || dup2(fd, 0) < 0) {
          fprintf(stderr, "dxpeak: cannot open %s: %s\n", in, strerror(errno));
          _exit(127);
        }
        close(fd);
      }
      int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || dup2(fd, 1) < 0) {
        fprintf(stderr, "dxpeak: cannot open %s: %s\n", out, strerror(errno));
        _exit(127);
      }
      close(fd);
      execvp(cmd[0], cmd);
      fprintf(stderr, "dxpeak: cannot run %s: %s\n", cmd[0], strerror(errno));
      _exit(127);
    }
    int status = 0;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) < 0) {
      fprintf(stderr, "dxpeak: wait: %s\n", strerror(errno));
      return 1;
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    const double wall = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (code > worst) worst = code;
    if (ru.ru_maxrss > peak) peak = ru.ru_maxrss;
    if (bestWall < 0 || wall < bestWall) {
      bestWall = wall;
      bestUser = seconds(ru.ru_utime);
      bestSys = seconds(ru.ru_stime);
    }
  }
  printf("wall=%.4f user=%.4f sys=%.4f rss_kb=%ld status=%d\n", bestWall, bestUser, bestSys, peak,
         worst);
  return worst == 0 ? 0 : 1;
}
