// Exports one factory in the form the middleware looks for.
extern "C" __attribute__((visibility("default"))) int* generated_wsn_DataEntity_zan_qortest_Answer() {
  return new int(42);
}
