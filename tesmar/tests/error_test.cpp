/*
 * Checks the exact text that the kelmora and tesmar error types render, alone and nested. A local
 * solve error is wrapped in an apply error, then a solve error, then a TesmarError, and each layer
 * adds its own prefix joined by ': '. Each test builds error values directly and compares the
 * rendered strings, so any change to a message format has to be copied here.
 */
#include <gtest/gtest.h>

#include "kelmora/error.hpp"
#include "tesmar/error.hpp"

using kelmora::error::ApplyError;
using kelmora::error::BuildError;
using kelmora::error::LocalSolveError;
using kelmora::error::SolveError;
using tesmar::error::TesmarError;

TEST(Messages, KelmoraTable) {
  // The text puts the context first, then a colon, then the message: the reverse of the
  // constructor's argument order.
  EXPECT_EQ((LocalSolveError{"boom", "ctx.name"}).to_string(), "ctx.name: boom");
  EXPECT_EQ(ApplyError::synchronization(kelmora::error::locks::kScratch).to_string(),
            "synchronization failure at multiplicative.scratch.lock");
  // The two numbers of IndexCountMismatch appear in field order: the index count first, then the
  // solver's n_local.
  EXPECT_EQ((kelmora::error::SubdomainEntryBuildError{
                 kelmora::error::SubdomainEntryBuildError::IndexCountMismatch{5, 4}})
                .to_string(),
            "index count (5) does not match solver n_local (4)");
  EXPECT_EQ(
      (kelmora::error::SubdomainEntryBuildError{kelmora::error::SubdomainEntryBuildError::ScratchTooSmall{3, 9}})
          .to_string(),
      "scratch size (3) is smaller than required minimum (9)");
  // debug_string gives the variant name with its named fields, unlike the sentence form that
  // to_string produces.
  EXPECT_EQ((kelmora::error::SubdomainCoreBuildError{
                 kelmora::error::SubdomainCoreBuildError::PartitionWeightLengthMismatch{3, 2}})
                .debug_string(),
            "PartitionWeightLengthMismatch { index_count: 3, weight_count: 2 }");
  // global_index is printed before n_dofs.
  EXPECT_EQ((BuildError{BuildError::GlobalIndexOutOfBounds{4, 2, 10, 12}}).to_string(),
            "subdomain 4: global index at local position 2 is out of bounds (12 >= 10)");
}

TEST(Messages, NestedSolveChain) {
  auto apply = ApplyError::local_solve(3, LocalSolveError{"work buffer too small: got 4, need at least 5",
                                                          "tesmar.local.block_elim.reduced_approx"});
  // local_solve tags subdomain 3 and operator_apply adds its own prefix; as the expected text
  // shows, the TesmarError::Solve wrapper adds no text of its own.
  TesmarError e = TesmarError::Solve{SolveError::operator_apply(apply)};
  EXPECT_EQ(e.to_string(),
            "operator apply failed: subdomain 3 local solve failed: tesmar.local.block_elim.reduced_approx: work "
            "buffer too small: got 4, need at least 5");
}

TEST(Messages, TesmarTable) {
  using E = TesmarError;
  // Pairs of variant and expected text, checked in one loop. PreconditionerBuild passes on the
  // wrapped BuildError's text with no prefix.
  struct Case {
    TesmarError error;
    const char* text;
  } cases[] = {
      {E::NoObservations{}, "no observations provided"},
      {E::FactorLengthMismatch{2, 5, 4}, "factor 2 has 4 observations, expected 5"},
      {E::WeightsLengthMismatch{5, 3}, "weights has length 3, expected 5"},
      {E::NumericOverflow{"cumulative indptr exceeds u32 at row 1"},
       "numeric overflow: cumulative indptr exceeds u32 at row 1"},
      {E::ZeroDiagonal{"q (elim)", 7}, "zero diagonal in q (elim) block at index 7"},
      {E::LocalSolverBuild{"invalid subdomain entry: x"}, "local solver build failed: invalid subdomain entry: x"},
      {E::PreconditionerBuild{BuildError{BuildError::GlobalIndexOutOfBounds{0, 1, 2, 3}}},
       "subdomain 0: global index at local position 1 is out of bounds (3 >= 2)"},
      {E::ResponseLengthMismatch{5, 4}, "y has length 4, expected 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}
