import sys, time, pickle
sys.path.insert(0, "/tmp/rel/benchmarks"); sys.path.insert(0, "/tmp/exp")
import harness, accuracy_opponent as ao
import numpy as np
world = "realistic"; cond = sys.argv[1]
species = harness.speed_species(world)
files = harness.template_files(world, species)
order = harness.opponent_order(harness.decoded(files))
pairs = harness.pairs_of(world, species)
screens = harness.opponent_teams(species, 300, seed=4242)
t = time.time()
res = harness.score_opponent_screens(world, cond, screens, order, harness.tamrio_opponent_score, None, 14)
print(f"{time.time()-t:.0f}s")
ao.print_condition("base", res, order, lambda r: r.answers, pairs, False)
pickle.dump(dict(rows=[(r.truth, r.count, r.rows) for r in res], names=[e.name for e in order], pairs=pairs),
            open(f"/tmp/exp/full-opp-{cond}.pkl", "wb"))
strength = {}
for a, b, s in pairs: strength[a] = strength[b] = s
pos = {harness.to_id(e.name): i for i, e in enumerate(order)}
kinds = {}
for r in res:
    for i, sid in enumerate(r.truth):
        if sid is None: continue
        ans = r.answers[i] if i < len(r.answers) else None
        if ans == sid: continue
        row = r.rows[i]
        if strength.get(sid) == "near": k = "near recolour"
        elif ans is not None and ans[0] == sid[0]: k = "other form, same number"
        elif ans is not None and abs(ans[0] - sid[0]) <= 2: k = "neighbour number (evolution line)"
        else: k = "other"
        kinds[k] = kinds.get(k, 0) + 1
        right_over = row[pos[sid]] > 0.8
        kinds[k + (", right > 0.8" if right_over else ", right <= 0.8")] = kinds.get(k + (", right > 0.8" if right_over else ", right <= 0.8"), 0) + 1
for k, v in sorted(kinds.items()): print(k, v)
