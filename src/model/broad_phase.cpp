#include "model/broad_phase.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "model/field.h"
#include "model/pair_scan.h"
#include "platform/invariant.h"

namespace nimbro {

namespace {

// Broad phase for crowded passes. The bodies are split by radius: the few
// largest ("large") are met by every row, and a uniform grid over the field
// holds the rest ("small"), its cells sized for the largest small radius,
// each cell listing its bodies in body order (bodies outside the field fall
// into the border cells). Row i meets, in body order, those later bodies
// that are near enough to matter: small ones from the cells within its query
// box, large ones by their own radius; the exact pair decides as in the full
// row. Every bound leaves the row body room to grow to its row bound; when a
// merge takes it beyond, the row finishes with the full scan from the pair
// it stopped at. A small body that grows beyond the small radius during the
// pass joins the large ones (it stays in its cell too: a body met twice is
// met once). A row whose box would be too wide, or cover more cells than
// the scan of the bodies left costs, runs in full. Bodies at a NaN or infinite
// position sit in no cell: their distances are NaN or infinite, so they
// change nobody, and only the vapor sums of their rows run.
//
// The distance minimum comes from the pairs met, and it is the minimum of
// all pairs whenever it lies below the smallest half size of a box: every
// pair never met is farther apart than that. Otherwise a full minimum-only
// pass finds it.
struct Grid {
    std::vector<uint32_t> start;   // per cell, the first entry in bodies; one more entry at the end
    std::vector<uint32_t> bodies;  // small body indices, cell by cell, each cell in body order
    std::vector<float> cellX;      // their positions, entry by entry (positions do not change in a pass)
    std::vector<float> cellY;
    std::vector<uint32_t> cellOf;  // per body, its cell, or kNoCell (large, or not at a finite position)
    std::vector<uint32_t> head;    // per cell, its first entry after the current row
    std::vector<uint8_t> isLarge;  // per body, 1 once it is met by every row
    std::vector<uint32_t> large;   // the large bodies, body order
    std::vector<float> largeX;     // their positions, entry by entry
    std::vector<float> largeY;
    std::vector<float> largeR;    // their radii as the bounds count them, kept up to date
    std::vector<uint32_t> grown;  // bodies that turned large during the current row
    std::vector<uint32_t> near;   // the current row's candidates
    std::vector<float> sizes;     // scratch of the radius selection
    float originX = 0.0f;
    float originY = 0.0f;
    float inverseCell = 0.0f;
    float cell = 0.0f;
    float smallRadius = 0.0f;  // no small body is larger: the bound the boxes use
    int32_t columns = 0;
    int32_t rows = 0;
};

constexpr uint32_t kNoCell = UINT32_MAX;
constexpr float kGridMargin = 64.0f;    // the grid reaches this far beyond the field
constexpr float kRowGrowth = 1.25f;     // a row body may grow this much (plus a quarter of the small radius) in its box
constexpr float kBoxRounding = 1.001f;  // covers the rounding of distances and of the limit's square
constexpr float kSmallestHalf = 1.0f;   // keeps the box's margin far above the rounding of coordinates
constexpr float kCellReach = 0.99f;     // pairs in cells apart lie farther than this many cells apart
constexpr float kSmallestCell = 16.0f;  // bounds the number of cells
constexpr float kLargestCell = 256.0f;  // beyond this the grid would not thin the pairs out
constexpr size_t kCellCost = 8;         // a cell of a box costs about as much as this many bodies of a scan

size_t broadPhaseBodies = kBroadPhaseBodies;
size_t largeBodies = kLargeBodies;  // at most this many bodies start a grid pass as large
uint64_t gridPassCount = 0;         // passes that went through the grid
uint64_t fullMinimumCount = 0;      // grid passes that needed the minimum over every pair

Grid grid;

// The cell coordinate of v, clamped to 0..cells-1; monotonic in v.
inline int32_t cellCoordinate(float v, float origin, float inverseCell, int32_t cells) {
    float t = (v - origin) * inverseCell;
    if (!(t >= 0.0f)) t = 0.0f;
    const float last = static_cast<float>(cells - 1);
    if (t > last) t = last;
    return static_cast<int32_t>(t);
}

// The radius up to which a row body of radius r keeps its box. Any bound at
// least r works; room to grow saves the full scan after small merges.
inline float rowBoundOf(float r, float smallRadius) {
    return r * kRowGrowth + smallRadius * (kRowGrowth - 1.0f);
}

// The half size of the box of a row bound: a row body within its bound and
// a small body lie within rowBound + smallRadius of each other whenever
// their pair can change anything; the box exceeds that by a margin.
inline float halfOf(float rowBound, float smallRadius) {
    return std::max((rowBound + smallRadius) * kBoxRounding, kSmallestHalf);
}

// Chooses the small radius and the cell size for the pass, or returns false
// when the grid would not help: every box must be finite and narrow enough
// to leave most pairs out.
bool chooseCells(const MergePass& p) {
    Grid& g = grid;
    g.sizes.resize(p.count);
    for (size_t i = 0; i < p.count; ++i) g.sizes[i] = boundOf(p.radius[i]);
    const size_t largeCount = std::min(largeBodies, p.count - 1);
    // The (largeCount + 1)-th largest radius: at most largeCount bodies exceed it.
    std::nth_element(g.sizes.begin(), g.sizes.begin() + static_cast<std::ptrdiff_t>(largeCount), g.sizes.end(),
                     [](float a, float b) { return a > b; });
    g.smallRadius = g.sizes[largeCount];
    // The widest box of a small row body.
    const float cell = halfOf(rowBoundOf(g.smallRadius, g.smallRadius), g.smallRadius);
    if (!(cell <= kLargestCell)) return false;
    g.cell = std::max(cell, kSmallestCell);
    return true;
}

// Fills the grid for the pass: the small bodies into their cells, the large
// ones into their list.
void buildGrid(const MergePass& p) {
    Grid& g = grid;
    g.originX = -kGridMargin;
    g.originY = -kGridMargin;
    g.inverseCell = 1.0f / g.cell;
    g.columns = static_cast<int32_t>((kFieldWidth + 2.0f * kGridMargin) / g.cell) + 1;
    g.rows = static_cast<int32_t>((kFieldHeight + 2.0f * kGridMargin) / g.cell) + 1;
    const size_t cells = static_cast<size_t>(g.columns) * static_cast<size_t>(g.rows);
    g.start.assign(cells + 1, 0);
    g.cellOf.resize(p.count);
    g.bodies.resize(p.count);
    g.cellX.resize(p.count);
    g.cellY.resize(p.count);
    // Every small body once, every large one once more, and the slot the
    // collection writes before it knows whether the body stays.
    g.near.resize(2 * p.count + 1);
    g.isLarge.assign(p.count, 0);
    g.large.clear();
    g.largeX.clear();
    g.largeY.clear();
    g.largeR.clear();
    g.grown.clear();
    for (size_t i = 0; i < p.count; ++i) {
        if (boundOf(p.radius[i]) > g.smallRadius) {
            g.isLarge[i] = 1;
            g.large.push_back(static_cast<uint32_t>(i));
            g.largeX.push_back(p.x[i]);
            g.largeY.push_back(p.y[i]);
            g.largeR.push_back(boundOf(p.radius[i]));
            g.cellOf[i] = kNoCell;
            continue;
        }
        if (!std::isfinite(p.x[i]) || !std::isfinite(p.y[i])) {
            g.cellOf[i] = kNoCell;
            continue;
        }
        const int32_t cx = cellCoordinate(p.x[i], g.originX, g.inverseCell, g.columns);
        const int32_t cy = cellCoordinate(p.y[i], g.originY, g.inverseCell, g.rows);
        const uint32_t c = static_cast<uint32_t>(cy * g.columns + cx);
        g.cellOf[i] = c;
        ++g.start[c + 1];
    }
    for (size_t c = 0; c < cells; ++c) g.start[c + 1] += g.start[c];
    // Filled in body order, so every cell lists its bodies in body order.
    g.head.assign(g.start.begin(), g.start.end() - 1);
    for (size_t i = 0; i < p.count; ++i) {
        if (g.cellOf[i] == kNoCell) continue;
        const uint32_t e = g.head[g.cellOf[i]]++;
        g.bodies[e] = static_cast<uint32_t>(i);
        g.cellX[e] = p.x[i];
        g.cellY[e] = p.y[i];
    }
    g.head.assign(g.start.begin(), g.start.end() - 1);
}

// A rectangle of cells.
struct Box {
    int32_t x0, x1, y0, y1;  // cell coordinates, inclusive
};

// The cells that cover [ax - half, ax + half] x [ay - half, ay + half].
inline Box boxOf(float ax, float ay, float half) {
    const Grid& g = grid;
    return Box{cellCoordinate(ax - half, g.originX, g.inverseCell, g.columns),
               cellCoordinate(ax + half, g.originX, g.inverseCell, g.columns),
               cellCoordinate(ay - half, g.originY, g.inverseCell, g.rows),
               cellCoordinate(ay + half, g.originY, g.inverseCell, g.rows)};
}

// Appends to near, from position n on, the small bodies after row i in the
// box's cells whose squared distance from (ax, ay) is not beyond limit2, and
// lowers min2 by every distance met; returns the new end. Rows run in body
// order and each row first moves its own cell's head past itself, so every
// cell's entries from its head on are exactly its bodies after i.
inline size_t collectNear(const Box& box, float ax, float ay, float limit2, float& min2, size_t n) {
    Grid& g = grid;
    uint32_t* near = g.near.data();
    for (int32_t cy = box.y0; cy <= box.y1; ++cy) {
        const size_t row = static_cast<size_t>(cy) * static_cast<size_t>(g.columns);
        for (int32_t cx = box.x0; cx <= box.x1; ++cx) {
            const size_t c = row + static_cast<size_t>(cx);
            for (uint32_t e = g.head[c], stop = g.start[c + 1]; e < stop; ++e) {
                const float dx = ax - g.cellX[e];
                const float dy = ay - g.cellY[e];
                const float d2 = dx * dx + dy * dy;
                if (d2 < min2) min2 = d2;
                near[n] = g.bodies[e];
                n += !(d2 > limit2);
            }
        }
    }
    return n;
}

// The same for the large bodies from entry `from` on, each with the limit
// its own radius gives (NaN radii count as 0, infinite ones keep the body).
inline size_t collectLarge(size_t from, float ax, float ay, float rowBound, float& min2, size_t n) {
    Grid& g = grid;
    uint32_t* near = g.near.data();
    for (size_t k = from; k < g.large.size(); ++k) {
        const uint32_t j = g.large[k];
        const float dx = ax - g.largeX[k];
        const float dy = ay - g.largeY[k];
        const float d2 = dx * dx + dy * dy;
        if (d2 < min2) min2 = d2;
        const float limit = rowBound + g.largeR[k];
        near[n] = j;
        n += !(d2 > squaredBound(limit));
    }
    return n;
}

// After the exact pair of row i with body j: a large body's radius is
// brought up to date, and a small body that grew beyond the small radius is
// met by every later row from now on.
inline void noteGrowth(const MergePass& p, size_t j) {
    Grid& g = grid;
    if (g.isLarge[j]) {
        // Not yet in the list when it turned large in this row: it joins with its radius then.
        const auto at = std::lower_bound(g.large.begin(), g.large.end(), static_cast<uint32_t>(j));
        if (at != g.large.end() && *at == j) g.largeR[static_cast<size_t>(at - g.large.begin())] = boundOf(p.radius[j]);
    } else if (boundOf(p.radius[j]) > g.smallRadius) {
        g.isLarge[j] = 1;
        g.grown.push_back(static_cast<uint32_t>(j));
    }
}

// The full row i from body `from` on, as the full pass runs it.
template <class Scan>
NIMBRO_LANES_INLINE inline void fullRow(MergePass& p, size_t i, size_t from, float& min2) {
    for (size_t j = from;; ++j) {
        j = Scan::find(p.x, p.y, j, p.count, p.x[i], p.y[i], rowLimit2(p, i), min2);
        if (j >= p.count) break;
        mergePair(p, i, j);
        noteGrowth(p, j);
    }
}

// Lowers min2 by the squared distances from (ax, ay) to the bodies of cell
// (cx, cy) and its neighbours, leaving out entry `skip` (the body itself;
// kNoCell leaves out none).
inline void lowerByNeighbours(const Grid& g, int32_t cx, int32_t cy, float ax, float ay, uint32_t skip, float& min2) {
    for (int32_t ny = std::max(cy - 1, 0); ny <= std::min(cy + 1, g.rows - 1); ++ny) {
        const size_t row = static_cast<size_t>(ny) * static_cast<size_t>(g.columns);
        for (int32_t nx = std::max(cx - 1, 0); nx <= std::min(cx + 1, g.columns - 1); ++nx) {
            const size_t n = row + static_cast<size_t>(nx);
            for (uint32_t f = g.start[n]; f < g.start[n + 1]; ++f) {
                const float dx = ax - g.cellX[f];
                const float dy = ay - g.cellY[f];
                const float d2 = dx * dx + dy * dy;
                if (d2 < min2 && f != skip) min2 = d2;
            }
        }
    }
}

// Lowers min2 by the distances of the pairs of every body in a cell with the
// bodies of its own and the eight neighbouring cells, and of every large
// body with every other body. Returns whether the minimum is then that of
// all pairs: any other pair lies in cells at least one cell apart (the cell
// coordinate is monotonic, clamping only brings cells together), so it is at
// least about a cell apart, and kCellReach covers the rounding.
inline bool minimumByCells(const MergePass& p, float& min2) {
    const Grid& g = grid;
    for (int32_t cy = 0; cy < g.rows; ++cy) {
        for (int32_t cx = 0; cx < g.columns; ++cx) {
            const size_t c = static_cast<size_t>(cy) * static_cast<size_t>(g.columns) + static_cast<size_t>(cx);
            for (uint32_t e = g.start[c]; e < g.start[c + 1]; ++e) {
                lowerByNeighbours(g, cx, cy, g.cellX[e], g.cellY[e], e, min2);
            }
        }
    }
    // The large bodies sit in no cell: each meets the bodies of the nine
    // cells around its position, and every other large body.
    for (size_t k = 0; k < g.large.size(); ++k) {
        const uint32_t i = g.large[k];
        const float ax = p.x[i];
        const float ay = p.y[i];
        for (size_t m = k + 1; m < g.large.size(); ++m) {
            const float dx = ax - p.x[g.large[m]];
            const float dy = ay - p.y[g.large[m]];
            const float d2 = dx * dx + dy * dy;
            if (d2 < min2) min2 = d2;
        }
        if (g.cellOf[i] != kNoCell || !std::isfinite(ax) || !std::isfinite(ay)) continue;
        const int32_t cx = cellCoordinate(ax, g.originX, g.inverseCell, g.columns);
        const int32_t cy = cellCoordinate(ay, g.originY, g.inverseCell, g.rows);
        lowerByNeighbours(g, cx, cy, ax, ay, kNoCell, min2);
    }
    return std::sqrt(min2) < g.cell * kCellReach;
}

template <class Scan>
inline void gridRows(MergePass& p) {
    ++gridPassCount;
    buildGrid(p);
    Grid& g = grid;
    const float* x = p.x;
    const float* y = p.y;
    const size_t count = p.count;
    float min2 = std::numeric_limits<float>::infinity();
    float smallestHalf = std::numeric_limits<float>::infinity();
    size_t largeFrom = 0;  // the first large body after the current row
    for (size_t i = 0; i < count; ++i) {
        startRow(p, i, p.total, p.lost);
        if (g.cellOf[i] != kNoCell) ++g.head[g.cellOf[i]];  // body i is its cell's first body not yet passed
        while (largeFrom < g.large.size() && g.large[largeFrom] <= i) ++largeFrom;
        if (!std::isfinite(x[i]) || !std::isfinite(y[i])) continue;
        const float ax = x[i];
        const float ay = y[i];
        const float rowBound = rowBoundOf(boundOf(p.radius[i]), g.smallRadius);
        const float half = halfOf(rowBound, g.smallRadius);
        Box box{};
        bool useBox = half <= kLargestCell;
        if (useBox) {
            // A small row body's box spans at most 3 x 3 cells; a large one's
            // may span many, and when they outnumber the bodies left by far
            // the vector scan of the row is cheaper.
            box = boxOf(ax, ay, half);
            const size_t cells = static_cast<size_t>(box.x1 - box.x0 + 1) * static_cast<size_t>(box.y1 - box.y0 + 1);
            useBox = cells <= 9 || cells * kCellCost < count - i;
        }
        if (!useBox) {
            fullRow<Scan>(p, i, i + 1, min2);
        } else {
            smallestHalf = std::min(smallestHalf, half);
            const float boxLimit = rowBound + g.smallRadius;
            size_t n = collectNear(box, ax, ay, squaredBound(boxLimit), min2, 0);
            n = collectLarge(largeFrom, ax, ay, rowBound, min2, n);
            NIMBRO_ASSERT(n < g.near.size(), "the candidates fit, with the slot written before each is kept");
            // A handful of candidates: an insertion sort puts them in body order.
            uint32_t* near = g.near.data();
            for (size_t a = 1; a < n; ++a) {
                const uint32_t v = near[a];
                size_t b = a;
                for (; b > 0 && near[b - 1] > v; --b) near[b] = near[b - 1];
                near[b] = v;
            }
            for (size_t k = 0; k < n; ++k) {
                const size_t j = near[k];
                if (k > 0 && near[k - 1] == j) continue;  // a grown body, from its cell and from the list
                mergePair(p, i, j);
                noteGrowth(p, j);
                if (boundOf(p.radius[i]) > rowBound) {
                    // The row body outgrew its bound: the rest of the row in full.
                    fullRow<Scan>(p, i, j + 1, min2);
                    break;
                }
            }
        }
        // Bodies that turned large join the list in body order; all lie after i.
        for (const uint32_t j : g.grown) {
            const auto at =
                std::upper_bound(g.large.begin() + static_cast<std::ptrdiff_t>(largeFrom), g.large.end(), j);
            const std::ptrdiff_t k = at - g.large.begin();
            g.large.insert(at, j);
            g.largeX.insert(g.largeX.begin() + k, x[j]);
            g.largeY.insert(g.largeY.begin() + k, y[j]);
            g.largeR.insert(g.largeR.begin() + k, boundOf(p.radius[j]));
        }
        g.grown.clear();
    }
    if (!(std::sqrt(min2) < smallestHalf * (1.0f / kBoxRounding)) && !minimumByCells(p, min2)) {
        ++fullMinimumCount;
        // Not provably the smallest of all pairs: the minimum over every pair.
        for (size_t i = 0; i < count; ++i) {
            for (size_t j = i + 1;; ++j) {
                j = Scan::find(x, y, j, count, x[i], y[i], -1.0f, min2);
                if (j >= count) break;
            }
        }
    }
    settleMinDistance(p, min2);
}

void gridScalar(MergePass& p) {
    gridRows<ScalarScan>(p);
}

#ifdef NIMBRO_X86
void gridSse2(MergePass& p) {
    gridRows<Sse2Scan>(p);
}

// flatten: the generic rows, cells and scans are inlined into this AVX2
// function, as the lanes need.
__attribute__((target("avx2"), flatten)) void gridAvx2(MergePass& p) {
    gridRows<Avx2Scan>(p);
}
#endif

// Kept out of line, so that the common small pass leaves runGridPass after
// one comparison, without the frame this needs.
__attribute__((noinline)) bool gridPass(MergePass& pass, PairScan scan) {
    if (!chooseCells(pass)) return false;
    switch (scan) {
#ifdef NIMBRO_X86
        case PairScan::Avx2: gridAvx2(pass); return true;
        case PairScan::Sse2: gridSse2(pass); return true;
#endif
        default: break;
    }
    gridScalar(pass);
    return true;
}

}  // namespace

bool runGridPass(MergePass& pass, PairScan scan) {
    return pass.count >= broadPhaseBodies && gridPass(pass, scan);
}

uint64_t gridPasses() {
    return gridPassCount;
}

uint64_t fullMinimumPasses() {
    return fullMinimumCount;
}

void useBroadPhaseFrom(size_t bodies, size_t large) {
    broadPhaseBodies = bodies;
    largeBodies = large;
}

}  // namespace nimbro
