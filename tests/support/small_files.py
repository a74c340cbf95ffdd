# Makes a folder of many small text files for the memory tests and benches:
# `count` files of one to `most` lines of words and numbers, a thousand to a
# subfolder, the same for the same count.
# Usage: python3 small_files.py FOLDER COUNT MOST
import os
import random
import sys

root, count, most = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
random.seed(count)
words = 'alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu'.split()
for i in range(count):
    folder = os.path.join(root, 'd%04d' % (i // 1000))
    if i % 1000 == 0:
        os.makedirs(folder)
    with open(os.path.join(folder, 'file%06d.txt' % i), 'w') as f:
        for line in range(random.randint(1, most)):
            f.write('%s %d %s\n' % (random.choice(words), i * 7 + line, random.choice(words)))
