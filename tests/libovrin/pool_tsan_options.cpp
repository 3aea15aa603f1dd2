// Points ThreadSanitizer at the pool tests' suppressions (pool_tsan.supp); options given in
// TSAN_OPTIONS still apply on top.
#if defined(__SANITIZE_THREAD__)
extern "C" const char *__tsan_default_options()
{
    return "suppressions=" POOL_TSAN_SUPPRESSIONS;
}
#endif
