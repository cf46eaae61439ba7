{-# LANGUAGE ScopedTypeVariables #-}
-- | Word frequencies.
module Main (main) where

import qualified Data.Map.Strict as Map
import Data.List (sortOn)

data Count = Count { word :: String, times :: !Int }
  deriving (Show, Eq)

class Pretty a where
  pretty :: a -> String

instance Pretty Count where
  pretty (Count w n) = w ++ ": " ++ show n

frequencies :: [String] -> [Count]
frequencies ws =
  let m = Map.fromListWith (+) [(w, 1 :: Int) | w <- ws]
   in sortOn (negate . times) [Count w n | (w, n) <- Map.toList m]

{- a block
   comment -}
main :: IO ()
main = do
  text <- getContents
  let top = take 10 (frequencies (words text))
  mapM_ (putStrLn . pretty) top
  print (0x1F + 3.5e2, 'c', Just True, Nothing :: Maybe Int)
