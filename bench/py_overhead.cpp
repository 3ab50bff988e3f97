// The C++ side of the Python-overhead benchmark (bench/py_overhead.py runs
// it): reads a design from raw files and times, on a warm pool,
//   array:        Solver::create over an ArrayStore + solve (what `solve` does),
//   factor_major: solve alone on a solver over a FactorMajorStore (what
//                 `Solver.solve` does).
// usage: bench_py_overhead <codes.u32> <y.f64> <n_obs> <n_factors>
// (codes column-major). Without arguments it says so and exits.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <vector>

#include "platform/clock.hpp"
#include "tesmar/solver.hpp"

namespace {

template <class T>
std::vector<T> read_raw(const char* path, std::size_t count) {
  std::vector<T> out(count);
  std::ifstream f(path, std::ios::binary);
  f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(count * sizeof(T)));
  if (!f) {
    std::cerr << "cannot read " << count << " values from " << path << "\n";
    std::exit(1);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cout << "bench_py_overhead is run by bench/py_overhead.py (it needs a design file)\n";
    return 0;
  }
  const std::uint64_t n = std::strtoull(argv[3], nullptr, 10);
  const std::uint64_t k = std::strtoull(argv[4], nullptr, 10);
  const auto codes = read_raw<std::uint32_t>(argv[1], n * k);
  const auto y = read_raw<double>(argv[2], n);
  const tesmar::solver::SolverParams params;  // CG defaults
  const std::optional<tesmar::solver::PreconditionerConfig> config = tesmar::solver::PreconditionerConfig{
      tesmar::solver::PreconditionerConfig::Additive{
          [] {
            tesmar::solver::LocalSolverConfig c;
            c.approx_schur = tesmar::solver::ApproxSchurSettings{0, 1};
            c.split_merge = 2;
            c.seed = 0;
            c.dense_threshold = 24;
            return c;
          }(),
          tesmar::solver::ReductionStrategy::Auto}};
  const tesmar::solver::CodeArray array{codes.data(), n, k, 1, static_cast<std::int64_t>(n)};

  auto one_shot = [&] {
    const auto t0 = platform::clock::now();
    auto s = tesmar::solver::Solver<tesmar::observation::ArrayStore>::create(array, std::nullopt, params, config);
    if (!s || !s->solve(y)) std::exit(2);
    return platform::clock::seconds_since(t0);
  };
  one_shot();  // warm the pool and the allocator
  const double t_array = one_shot();

  std::vector<std::vector<std::uint32_t>> factors;
  for (std::uint64_t f = 0; f < k; ++f) factors.emplace_back(codes.begin() + f * n, codes.begin() + (f + 1) * n);
  auto store = tesmar::observation::FactorMajorStore::create(std::move(factors), std::nullopt, n);
  auto design = tesmar::solver::Solver<tesmar::observation::FactorMajorStore>::Design::create(std::move(*store));
  auto solver =
      tesmar::solver::Solver<tesmar::observation::FactorMajorStore>::create(std::move(*design), params, config);
  if (!solver || !solver->solve(y)) return 2;
  const auto t0 = platform::clock::now();
  if (!solver->solve(y)) return 2;
  const double t_factor = platform::clock::seconds_since(t0);
  std::printf("array %.9f\nfactor_major %.9f\n", t_array, t_factor);
  return 0;
}
