// Markers of missing values in the fields the pipeline hands on.
#pragma once

// An NNF entry made a hole holds (NNF_HOLE, NNF_HOLE); an entry with a
// component below NNF_HOLE_BELOW is read as a hole.
constexpr short NNF_HOLE = -10000;
constexpr int NNF_HOLE_BELOW = -9999;
// The cost of a hole: the largest finite float (0x7F7FFFFF).
constexpr float COST_HOLE = 3.4028235e38f;

// An invalid flow vector holds (FLOW_INVALID, FLOW_INVALID); a vector with a
// component above FLOW_INVALID_ABOVE is read as unknown.
constexpr float FLOW_INVALID = 1e10f;
constexpr float FLOW_INVALID_ABOVE = 1e9f;

// Starting cost of the per-level refinement's nine-target search, above
// anything the patch cost returns.
constexpr float REFINE_INIT_COST = 999999.0f;
