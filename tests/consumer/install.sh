# In the clone: the demo builds everything the install copies.
bash scripts/demo.sh
BRISKO=$HOME/brisko
cmake --install build --prefix "$BRISKO"
