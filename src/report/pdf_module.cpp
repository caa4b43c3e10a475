// The PDF report's module: its entry point, the one symbol it exports.
#include "report/pdf_job.h"

extern "C" kestrun::report::WritePdf kestrun_pdf_v2;

extern "C" [[gnu::visibility("default")]] void kestrun_pdf_v2(std::FILE* out,
                                                              const kestrun::report::PdfJob& job) {
  kestrun::report::writePdf(out, job);
}
