// Keeps the test-support library non-empty before its first real source lands.
namespace kestrix::testing { void support_anchor() {} }
