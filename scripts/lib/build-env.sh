# Sourced by scripts/test, scripts/run and scripts/bench: what their builds
# share, so that the three compile the same unity batches against one
# compiler cache and plan their jobs by the memory free.

# Compiler cache entries are keyed by paths relative to the checkout, so a
# fresh clone elsewhere (as CI makes) reuses what an earlier build compiled.
# The unity batches map the checkout's folder out of __FILE__ with
# -fmacro-prefix-map; the option names that folder, so it stays out of the
# key (the text compiled, which is in the key, is the same in every clone).
qor_cache_env() { # root
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$1}"
  export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
  export CCACHE_IGNOREOPTIONS="${CCACHE_IGNOREOPTIONS:+$CCACHE_IGNOREOPTIONS }-fmacro-prefix-map=*"
}

# How many compiles to run at once: at most <jobs>, fewer where memory is
# short. Each target is compiled as one batch: the engine's test program
# takes up to 6.1 GiB, the others up to 3 GiB, a library's batch far less.
# Planning 2.75 GiB a job after setting aside 3.75 GiB for the one large
# batch keeps more compiles than the free memory holds out of swap and the
# OOM killer, so the build takes fewer jobs where memory is short (a second
# build beside this one, a small machine).
qor_build_jobs() { # jobs
  local jobs="$1" free_kib by_memory
  if [[ -r /proc/meminfo ]]; then
    free_kib="$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)"
    by_memory=$(((free_kib - 3840 * 1024) / (2816 * 1024)))
    if ((by_memory < 1)); then by_memory=1; fi
    if ((by_memory < jobs)); then jobs=$by_memory; fi
  fi
  echo "$jobs"
}
