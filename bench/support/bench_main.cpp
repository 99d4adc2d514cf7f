// The main of the benchmark programs: runs the benchmarks as the stock main
// does and exits with 1 when any of them reported an error, which is how a
// benchmark says that it missed its target.
#include <benchmark/benchmark.h>

namespace {

class MissCountingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) ++m_missed;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  int Missed() const { return m_missed; }

 private:
  int m_missed = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  MissCountingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.Missed() == 0 ? 0 : 1;
}
