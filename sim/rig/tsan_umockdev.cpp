// Linked into the programs that run under the umockdev preload.
#if defined(__SANITIZE_THREAD__)
// umockdev, GLib and libudev are not built for ThreadSanitizer and GLib's futex-based locks
// are invisible to it. Ignore what those libraries do through intercepted calls; accesses
// made by this project's code are still checked.
extern "C" const char *__tsan_default_suppressions()
{
    return "called_from_lib:libumockdev.so\n"
           "called_from_lib:libumockdev-preload.so\n"
           "called_from_lib:libglib-2.0.so\n"
           "called_from_lib:libgobject-2.0.so\n"
           "called_from_lib:libgio-2.0.so\n"
           "called_from_lib:libudev.so\n"
           "called_from_lib:libusb-1.0.so\n";
}
#endif
